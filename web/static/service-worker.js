// Service worker of the installable workbench (served as /service-worker.js,
// scope "/"). It keeps the static files at hand for a phone that loses its
// connection to the desktop: pages always come from the network and fall back
// to the offline page; files under /static/ come from the network and, when it
// fails, from the cache (ignoring the ?v= query and the version folder).
// Nothing else is touched; API answers in particular never come from a cache.
//
// Raise the number in CACHE_NAME whenever PRECACHE_URLS changes, so that the
// activate step drops the old cache (web/tests/pwa.test.mjs keeps a
// record of each name's list and fails until that is done).

const CACHE_NAME = 'korvel-pwa-v2';
const OFFLINE_URL = '/static/offline.html';
const PRECACHE_URLS = [
  '/static/design_tokens.css',
  '/static/style.css',
  '/static/mobile.css',
  '/static/pwa.js',
  '/static/assets/app-icon-192.png',
  '/static/assets/app-icon-512.png',
  '/static/assets/apple-touch-icon.png',
  OFFLINE_URL,
];

// Answers of a gateway in front of the panel (the mobile-access tunnel) that
// mean the desktop itself did not answer: for a page, as good as offline.
const GATEWAY_FAILURES = new Set([502, 503, 504, 521, 522, 523, 530]);

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(CACHE_NAME)
      .then((cache) => cache.addAll(PRECACHE_URLS.map((url) => new Request(url, { cache: 'reload' }))))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE_NAME).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

async function offlinePage() {
  const cached = await caches.match(OFFLINE_URL, { cacheName: CACHE_NAME, ignoreSearch: true });
  return cached || Response.error();
}

async function navigate(request) {
  let response;
  try {
    response = await fetch(request);
  } catch {
    return offlinePage();
  }
  if (GATEWAY_FAILURES.has(response.status)) {
    const offline = await caches.match(OFFLINE_URL, { cacheName: CACHE_NAME, ignoreSearch: true });
    if (offline) return offline;
  }
  return response;
}

// One entry per file, stored without its query and without the version
// folder (/static/v/<version>/style.css is kept as /static/style.css): the
// next version of a file replaces the last one instead of piling up beside it.
const VERSION_FOLDER = /^\/static\/v\/[^/]+\//;

function cacheKey(request) {
  const url = new URL(request.url);
  return url.origin + url.pathname.replace(VERSION_FOLDER, '/static/');
}

async function staticFile(request) {
  try {
    const response = await fetch(request);
    if (response.ok && response.type === 'basic') {
      const copy = response.clone();
      caches.open(CACHE_NAME).then((cache) => cache.put(cacheKey(request), copy)).catch(() => {});
    }
    return response;
  } catch (error) {
    const cached = await caches.match(cacheKey(request), { cacheName: CACHE_NAME, ignoreSearch: true });
    if (cached) return cached;
    throw error;
  }
}

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
  if (request.mode === 'navigate') {
    event.respondWith(navigate(request));
    return;
  }
  if (url.pathname.startsWith('/static/')) {
    event.respondWith(staticFile(request));
  }
});

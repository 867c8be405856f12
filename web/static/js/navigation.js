// Navigation items of the workbench: the sidebar, the narrow-screen bottom bar
// and its "更多功能" sheet. Every element with data-tab opens that tab, and so
// does every link with data-jump-tab wherever it is on the page (the banner
// handles the links inside it itself, as it closes first).
import { BOTTOM_BAR_TABS } from './tab_table.js';

export function initNavigation({ doc, switchTab }) {
  const sheet = doc.getElementById('more-sheet');
  const moreButton = doc.getElementById('more-tabs-btn');

  const sheetOpen = () => Boolean(sheet && !sheet.hidden);

  function closeSheet({ restoreFocus = false } = {}) {
    if (!sheetOpen()) return;
    sheet.hidden = true;
    moreButton.setAttribute('aria-expanded', 'false');
    moreButton.classList.remove('is-active');
    if (restoreFocus) moreButton.focus();
  }

  function openSheet() {
    sheet.hidden = false;
    moreButton.setAttribute('aria-expanded', 'true');
    moreButton.classList.add('is-active');
    const first = sheet.querySelector('[data-tab]:not([hidden])');
    if (first) first.focus();
  }

  doc.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    if (moreButton && target.closest('#more-tabs-btn')) {
      if (sheetOpen()) closeSheet();
      else openSheet();
      return;
    }
    const jump = target.closest('[data-jump-tab]');
    if (jump && !jump.closest('#banner')) {
      event.preventDefault();
      const name = jump.getAttribute('data-jump-tab');
      if (name) switchTab(name);
      return;
    }
    const item = target.closest('[data-tab]');
    if (item) {
      event.preventDefault();
      switchTab(item.getAttribute('data-tab'));
      closeSheet();
      return;
    }
    if (sheetOpen() && !sheet.contains(target)) closeSheet();
  });

  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && sheetOpen()) closeSheet({ restoreFocus: true });
  });

  // The sheet button is only worth showing when the sheet offers a tab the bar lacks.
  if (sheet && moreButton) {
    const extra = Array.from(sheet.querySelectorAll('[data-tab]'))
      .filter((item) => !item.hidden && !BOTTOM_BAR_TABS.includes(item.getAttribute('data-tab')));
    moreButton.hidden = extra.length === 0;
  }

  return { closeSheet, openSheet, sheetOpen };
}

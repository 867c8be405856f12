// Session controls of the signed-in pages that use the plain page frame: the
// logout buttons (the workbench wires its own in app.js).
import { initLogout } from './js/account.js';
import { postForm } from './js/http_client.js';

for (const button of document.querySelectorAll('[data-action="logout"]')) {
  initLogout({ button, postForm, navigate: (url) => window.location.assign(url) });
}

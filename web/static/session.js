// Session controls shared by the signed-in pages: the logout button.

import { postForm } from "./js/http_client.js";

async function logout() {
  let target = "/login";
  try {
    const body = await postForm("/api/logout", {});
    if (typeof body.redirect === "string" && body.redirect.startsWith("/") && !body.redirect.startsWith("//")) {
      target = body.redirect;
    }
  } catch {
    // The login page is the right place to land either way.
  }
  window.location.assign(target);
}

for (const button of document.querySelectorAll('[data-action="logout"]')) {
  button.addEventListener("click", logout);
}

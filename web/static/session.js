// Session controls shared by the signed-in pages: the logout button.

async function logout() {
  let target = "/login";
  try {
    const response = await fetch("/api/logout", { method: "POST", credentials: "include" });
    const body = await response.json();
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

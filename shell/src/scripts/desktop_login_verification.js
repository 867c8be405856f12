// Signs the page in to the panel service as its built-in administrator.
// The shell applies this function to the login name, the administrator key
// and the panel's origin. The key is a secret: it is sent only from a page of
// the panel itself, never from the startup page or any other site.
async (email, password, panelOrigin) => {
  const failedTitle = "DESKTOP_LOGIN_VERIFY_FAILED";
  try {
    if (window.location.origin !== panelOrigin) {
      document.title = failedTitle;
      throw new Error("the window does not show the panel: " + window.location.origin);
    }
    const form = new URLSearchParams();
    form.append("email", email);
    form.append("password", password);
    form.append("next", "/");
    const response = await fetch("/api/login", {
      method: "POST",
      credentials: "include",
      headers: { "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8" },
      body: form.toString(),
    });
    let answer;
    try {
      answer = await response.json();
    } catch (_) {
      answer = { success: false, message: "invalid json" };
    }
    if (!response.ok || !answer || !answer.success) {
      document.title = failedTitle;
      throw new Error((answer && answer.message) || "login failed: " + response.status);
    }
    window.location.replace(answer.redirect || "/");
  } catch (error) {
    console.error("desktop login verification failed", error);
  }
}

// The workbench login: signing out of this software (the marketplace
// authorisation stays as it is). The one logout of every signed-in page.
import { localRedirect } from './http_client.js';

export const LOGOUT_CONFIRM_TEXT = '确定退出本软件登录？不会退出Korvel授权。';
export const LOGIN_PAGE = '/login';

// deps: button, confirm(text) (optional: without it there is no question),
// postForm, navigate(url). Lands where the answer's redirect says when that is
// a path on this origin, else on the login page, also when the request fails.
export function initLogout({ button, confirm, postForm, navigate }) {
  if (!button) return;
  button.addEventListener('click', async () => {
    if (button.disabled || (confirm && !confirm(LOGOUT_CONFIRM_TEXT))) return;
    button.disabled = true;
    let target = LOGIN_PAGE;
    try {
      const answer = await postForm('/api/logout', {});
      target = localRedirect(answer && answer.redirect, LOGIN_PAGE);
    } catch (error) {
      console.warn('logout request failed', error);
    }
    navigate(target);
  });
}

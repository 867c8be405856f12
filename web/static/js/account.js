// The workbench login: signing out of this software (the marketplace
// authorisation stays as it is), here or on every device at once. The one
// sign-out of every signed-in page.
import { localRedirect } from './http_client.js';

export const LOGOUT_CONFIRM_TEXT = '确定退出本软件登录？不会退出Korvel授权。';
export const SIGN_OUT_EVERYWHERE_CONFIRM_TEXT = '确定在所有设备上退出工作台登录？手机和其他浏览器都需要重新登录；电脑上的窗口会自动重新登录。不会退出Korvel授权。';
export const LOGIN_PAGE = '/login';
export const LOGOUT_ENDPOINT = '/api/logout';
export const SIGN_OUT_EVERYWHERE_ENDPOINT = '/api/account/sign-out-everywhere';

// deps: button, confirm(text) (optional: without it there is no question),
// postForm, navigate(url); endpoint and confirmText choose which sign-out.
// Lands where the answer's redirect says when that is a path on this origin,
// else on the login page, also when the request fails.
export function initSignOut({
  button, confirm, postForm, navigate, endpoint = LOGOUT_ENDPOINT, confirmText = LOGOUT_CONFIRM_TEXT,
}) {
  if (!button) return;
  button.addEventListener('click', async () => {
    if (button.disabled || (confirm && !confirm(confirmText))) return;
    button.disabled = true;
    let target = LOGIN_PAGE;
    try {
      const answer = await postForm(endpoint, {});
      target = localRedirect(answer && answer.redirect, LOGIN_PAGE);
    } catch (error) {
      console.warn('sign-out request failed', error);
    }
    navigate(target);
  });
}

export function initLogout(deps) {
  initSignOut({ ...deps, endpoint: LOGOUT_ENDPOINT, confirmText: LOGOUT_CONFIRM_TEXT });
}

export function initSignOutEverywhere(deps) {
  initSignOut({ ...deps, endpoint: SIGN_OUT_EVERYWHERE_ENDPOINT, confirmText: SIGN_OUT_EVERYWHERE_CONFIRM_TEXT });
}

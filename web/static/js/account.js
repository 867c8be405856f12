// The workbench login: signing out of this software (the marketplace
// authorisation stays as it is).

export const LOGOUT_CONFIRM_TEXT = '确定退出本软件登录？不会退出Korvel授权。';

// deps: button, confirm(text), postForm, navigate(url)
export function initLogout({ button, confirm, postForm, navigate }) {
  if (!button) return;
  button.addEventListener('click', async () => {
    if (button.disabled || !confirm(LOGOUT_CONFIRM_TEXT)) return;
    button.disabled = true;
    try {
      await postForm('/api/logout', {});
    } catch (error) {
      console.warn('logout request failed', error);
    }
    navigate('/login');
  });
}

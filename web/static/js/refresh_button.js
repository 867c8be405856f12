// The top bar's refresh button: the status and the visible tab's data.

export const REFRESH_FAILED_FALLBACK = '刷新失败，请稍后重试。';
export const REFRESH_DONE_MS = 900;

// deps: button, refreshStatus(options), refreshVisibleTab() -> promise of
// false when the tab's data could not be read, showBanner(message, type,
// options), safeMessage(fallback, detail)
export function initRefreshButton({ button, refreshStatus, refreshVisibleTab, showBanner, safeMessage }) {
  if (!button) return;
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    button.classList.add('is-spinning');
    try {
      const [, tabRead] = await Promise.all([refreshStatus({ force: true, raise: true }), refreshVisibleTab()]);
      if (tabRead === false) showBanner(safeMessage(REFRESH_FAILED_FALLBACK, ''), 'warning');
      else showBanner('✓', 'success', { compact: true, closable: false, duration: REFRESH_DONE_MS });
    } catch (error) {
      showBanner(safeMessage(REFRESH_FAILED_FALLBACK, error), 'warning');
    } finally {
      button.disabled = false;
      button.classList.remove('is-spinning');
    }
  });
}

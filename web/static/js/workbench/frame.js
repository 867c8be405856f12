// The workbench frame around the tabs: the request guard (first, before any
// request), the server-rendered banner, the refresh button, the navigation
// and the logout.
import { initLogout } from '../account.js';
import { refreshDashboardMetrics } from '../dashboard_metrics.js';
import { initNavigation } from '../navigation.js';
import { initRefreshButton } from '../refresh_button.js';
import { installRequestGuard } from '../request_guard.js';

export function init(ctx) {
  const { doc, win, banner, showBanner, http } = ctx;
  installRequestGuard(win, {
    isCustomerMode: () => ctx.customer,
    showBanner: (message, type, options) => {
      banner.show(message, type, options);
      banner.hold();
    },
  });

  const serverMessage = doc.getElementById('server-message');
  if (serverMessage && serverMessage.textContent.trim() !== '') {
    showBanner(serverMessage.textContent.trim(), serverMessage.dataset.type || 'info');
  }

  ctx.onTabRefresh('dashboard', () => refreshDashboardMetrics(doc, http.getJson));
  initRefreshButton({
    button: doc.getElementById('btn-refresh'),
    refreshStatus: (options) => ctx.refreshStatus(options),
    refreshVisibleTab: ctx.refreshVisibleTab,
    showBanner,
    safeMessage: ctx.safeMessage,
  });
  initNavigation({ doc, switchTab: ctx.switchTab });
  initLogout({
    button: doc.getElementById('btn-logout'),
    confirm: (text) => win.confirm(text),
    postForm: http.postForm,
    navigate: (url) => win.location.assign(url),
  });
}

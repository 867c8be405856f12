// The workbench's service status: the refresh of the status snapshot and its
// polling, the presentation of each snapshot (status card, notices above the
// tabs, setup wizard, dashboard counters), start and stop, the customer task
// list. Sets ctx.refreshStatus, ctx.statusChanged, ctx.service, ctx.verification.
import { refreshDashboardMetrics } from '../dashboard_metrics.js';
import { createDevLogs } from '../dev_logs.js';
import { createCloudConfigNotice } from '../notices/cloud_config.js';
import { createVerification } from '../notices/verification.js';
import { createPoller } from '../polling.js';
import { createServiceControl } from '../service_control.js';
import { SKIP_WIZARD_KEY, readSession } from '../session_keys.js';
import { bannerIsAboutReception, shouldShowWizard, statusFlags } from '../status_model.js';
import { FORCED_REFRESH_FAILED_TEXT, createStatusRefresher } from '../status_refresh.js';
import { renderStatus } from '../status_view.js';

const STATUS_CHANGE_SETTLE_MS = 150;

function createNotices(ctx) {
  const { doc, http, showBanner, safeMessage, switchTab } = ctx;
  const refreshStatus = (options) => ctx.refreshStatus(options);
  // Risk pause, security verification and the cloud configuration notice above the tabs.
  const verification = createVerification({
    doc,
    getJson: http.getJson,
    postForm: http.postForm,
    showBanner,
    safeMessage,
    refreshStatus,
    scrollToAuthorization: () => {
      switchTab('settings');
      doc.getElementById('btn-scan-login-settings')?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    },
    scrollToStart: () => {
      switchTab('dashboard');
      doc.getElementById('btn-start')?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    },
  });
  const cloudNotice = createCloudConfigNotice({
    doc,
    developer: ctx.developer,
    getJson: http.getJson,
    postForm: http.postForm,
    showBanner,
    safeMessage,
    confirm: (text) => ctx.win.confirm(text),
    reloadVisibleTab: ctx.refreshVisibleTab,
  });
  return { verification, cloudNotice };
}

// Everything one snapshot changes on the page.
function presentSnapshot(ctx, snapshot, flags) {
  const { doc, banner } = ctx;
  renderStatus(doc, snapshot, flags, ctx.mode);
  ctx.verification?.snapshotArrived(snapshot);
  ctx.cloudNotice?.snapshotArrived(snapshot);
  // a banner the start itself showed (its success, the automatic start's notice) stays readable
  if (ctx.customer && banner.isVisible() && !banner.ownsStatus() && bannerIsAboutReception(banner.text())) ctx.hideBanner();
  ctx.service.snapshotArrived(flags);
  // becameReady: the snapshot before this one was not ready (or there was
  // none); a snapshot read just after an event may still show the state
  // from before it
  const becameReady = flags.ready && !ctx.lastSnapshotReady;
  ctx.lastSnapshotReady = flags.ready;
  if (flags.ready) {
    for (const listener of ctx.serviceReadyListeners) {
      try {
        listener(snapshot, { becameReady });
      } catch (error) {
        console.error('service-ready listener failed', error);
      }
    }
  }
  const wizard = doc.getElementById('setup-wizard');
  const setupWizard = ctx.setupWizard;
  if (wizard) {
    // A seller who is working through the wizard keeps it until its last
    // step, even though the configuration becomes ready on the way.
    const wanted = shouldShowWizard(flags, readSession(ctx.storage, SKIP_WIZARD_KEY));
    if (wanted && setupWizard) setupWizard.engage();
    wizard.hidden = !(wanted || (setupWizard && setupWizard.engaged()));
  }
  if (setupWizard) setupWizard.snapshotArrived(flags);
  refreshDashboardMetrics(doc, ctx.http.getJson);
}

export function init(ctx) {
  const { doc, win, http, developer } = ctx;
  let lastFlags = statusFlags({});
  let poller = null;
  const devLogs = developer ? createDevLogs({ win, getJson: http.getJson, refreshStatus: (o) => ctx.refreshStatus(o) }) : null;
  ctx.service = createServiceControl({
    doc,
    customer: ctx.customer,
    postForm: http.postForm,
    getJson: http.getJson,
    showBanner: ctx.showBanner,
    hideBanner: ctx.hideBanner,
    bannerOwnsStatus: () => ctx.banner.ownsStatus(),
    safeMessage: ctx.safeMessage,
    refreshStatus: (options) => ctx.refreshStatus(options),
    routeToScanLogin: ctx.routeToScanLogin,
    switchTab: ctx.switchTab,
    reschedulePoll: () => poller && poller.schedule(),
  });
  Object.assign(ctx, createNotices(ctx));

  const refresher = createStatusRefresher({
    developer,
    fetchStatus: () => http.getJson('/api/status'),
    fetchLogs: () => devLogs.fetchLogs(),
    wantLogsByDefault: () => Boolean(devLogs && devLogs.hasLogBox() && lastFlags.running && !doc.hidden),
    onSnapshot: (snapshot) => {
      lastFlags = statusFlags(snapshot);
      presentSnapshot(ctx, snapshot, lastFlags);
    },
    onLogs: (text) => devLogs.showLogs(text),
    onForcedFailure: () => ctx.showBanner(FORCED_REFRESH_FAILED_TEXT, 'warning'),
    afterRefresh: () => poller && poller.schedule(),
  });
  ctx.refreshStatus = (options) => refresher.refreshStatus(options);

  poller = createPoller({
    refresh: ctx.refreshStatus,
    isHidden: () => doc.hidden,
    isPendingStart: () => ctx.service.isPendingStart(),
    isWatchingLogs: () => Boolean(devLogs && devLogs.hasLogBox() && lastFlags.running && ctx.tabs.currentTab() === 'dashboard'),
  });
  doc.addEventListener('visibilitychange', () => poller.visibilityChanged());
  // A notice of the service over the live connection: the status is read
  // again (once for a burst); a hidden page reads it when it shows again.
  let changeTimer = null;
  ctx.statusChanged = () => {
    if (doc.hidden || changeTimer !== null) return;
    changeTimer = win.setTimeout(() => {
      changeTimer = null;
      // a read already on its way may have left before the change: this one
      // waits for it instead of being folded into it
      if (refresher.inFlight()) ctx.statusChanged();
      else ctx.refreshStatus({});
    }, STATUS_CHANGE_SETTLE_MS);
  };
  // The dashboard's task list follows what the seller did in the other tabs
  // (a saved knowledge base, filled items): read again on coming back.
  // (Not before the page's first status has arrived: that read is coming.)
  ctx.onTabEnter('dashboard', () => {
    if (ctx.lastSnapshotReady !== undefined) ctx.statusChanged();
  });

  doc.getElementById('btn-start')?.addEventListener('click', () => ctx.service.start());
  doc.getElementById('btn-stop')?.addEventListener('click', () => ctx.service.stop());
  doc.getElementById('task-list')?.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('.task__action') : null;
    if (!button || button.disabled) return;
    const action = button.dataset.action;
    if (action === 'scan_login') ctx.routeToScanLogin();
    else if (action === 'kb' || action === 'items') ctx.switchTab(action);
    else if (action === 'stop') doc.getElementById('btn-stop')?.click();
    else if (action === 'start') doc.getElementById('btn-start')?.click();
  });
}

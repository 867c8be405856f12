// The workbench's display mode, read once from the server-rendered body:
// developer (maintainer) view when data-dev-mode is "1", customer view when the
// body carries the class customer-mode, otherwise the plain view, which takes
// the customer labels but shows error details like the developer view.

export const MODE_DEVELOPER = 'developer';
export const MODE_CUSTOMER = 'customer';
export const MODE_PLAIN = 'plain';

export function pageModeOf(devModeAttribute, classNames) {
  if (String(devModeAttribute ?? '') === '1') return MODE_DEVELOPER;
  const classes = Array.isArray(classNames)
    ? classNames
    : String(classNames ?? '').split(/\s+/);
  return classes.includes('customer-mode') ? MODE_CUSTOMER : MODE_PLAIN;
}

export function readPageMode(body) {
  return pageModeOf(body.dataset.devMode, Array.from(body.classList));
}

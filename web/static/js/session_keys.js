// Browser session storage of the workbench (per browser tab, cleared when it closes).

export const ACTIVE_TAB_KEY = 'kv_active_tab';
export const SKIP_WIZARD_KEY = 'kv_skip_wizard';

// Storage can be unavailable (private windows, disabled storage): reads give null
// and writes report false instead of throwing.
export function readSession(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeSession(storage, key, value) {
  try {
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

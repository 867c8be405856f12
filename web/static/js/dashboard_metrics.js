// The dashboard counters (GET /api/dashboard/metrics).
import { METRIC_FIELDS, metricText } from './status_model.js';

export const PLACEHOLDER_COUNTER = '--';

export async function refreshDashboardMetrics(doc, getJson) {
  const cells = (field) => doc.querySelectorAll(`[data-metric="${field}"]`);
  try {
    const metrics = await getJson('/api/dashboard/metrics');
    for (const field of METRIC_FIELDS) {
      for (const cell of cells(field)) cell.textContent = metricText(metrics ? metrics[field] : undefined);
    }
    return true;
  } catch (error) {
    console.warn('dashboard metrics failed', error);
    for (const field of METRIC_FIELDS) {
      for (const cell of cells(field)) {
        if (cell.textContent.trim() === PLACEHOLDER_COUNTER) cell.textContent = '0';
      }
    }
    return false;
  }
}

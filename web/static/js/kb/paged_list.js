// One list with pages and a selection, drawn into a table body or a list:
// the pair table, the tone samples and the conversations to learn from are
// all drawn by it. Its rows carry data-key, their checkbox data-select; the
// ids name the parts a list has (only body and pages are required).
import { PAGE_SIZES, clampPage, pageCount, pageInfo, pageSlice, pageWindow, selectAll, togglePage } from './model.js';

export function createPagedList({ doc, ids, rows, keyOf, renderRow, size = PAGE_SIZES[0] }) {
  const $ = (id) => (id ? doc.getElementById(id) : null);
  const list = { page: 1, size, selected: new Set() };
  const keyFor = (text) => {
    const row = rows().find((candidate) => String(keyOf(candidate)) === text);
    return row === undefined ? undefined : keyOf(row);
  };

  function draw() {
    const all = rows();
    list.page = clampPage(list.page, all.length, list.size);
    const visible = pageSlice(all, list.page, list.size);
    $(ids.body).innerHTML = visible.map((row) => renderRow(row, list.selected.has(keyOf(row)))).join('');
    if (ids.empty) $(ids.empty).hidden = all.length > 0;
    if (ids.pageCheck) $(ids.pageCheck).checked = visible.length > 0 && visible.every((row) => list.selected.has(keyOf(row)));
    if (ids.count) $(ids.count).textContent = `已选 ${list.selected.size} 条`;
    const count = pageCount(all.length, list.size);
    $(ids.pages).innerHTML = pageWindow(list.page, count).map((n) => (n === '…' ? '<span class="kb-gap">…</span>'
      : `<button type="button" class="btn btn--small${n === list.page ? ' is-active' : ''}" data-page="${n}">${n}</button>`)).join('');
    if (ids.info) $(ids.info).textContent = pageInfo(list.page, count);
  }

  $(ids.pages).addEventListener('click', (event) => {
    const button = event.target.closest('[data-page]');
    if (button) { list.page = Number(button.dataset.page); draw(); }
  });
  $(ids.body).addEventListener('change', (event) => {
    const row = event.target.closest('[data-key]');
    if (!row || !event.target.matches('[data-select]')) return;
    const key = keyFor(row.dataset.key);
    if (event.target.checked) list.selected.add(key); else list.selected.delete(key);
    draw();
  });
  $(ids.pageCheck)?.addEventListener('change', () => {
    list.selected = togglePage(list.selected, pageSlice(rows(), list.page, list.size).map(keyOf));
    draw();
  });
  $(ids.size)?.addEventListener('change', () => { list.size = Number($(ids.size).value) || PAGE_SIZES[0]; draw(); });
  $(ids.selectAll)?.addEventListener('click', () => { list.selected = selectAll(list.selected, rows().map(keyOf)); draw(); });
  $(ids.clear)?.addEventListener('click', () => { list.selected = new Set(); draw(); });

  return {
    draw,
    selected: () => list.selected,
    select: (keys) => { list.selected = selectAll(list.selected, keys); draw(); },
    unselect: (key) => list.selected.delete(key),
    clearSelection: () => { list.selected = new Set(); },
    firstPage: () => { list.page = 1; },
    // Back to page 1 with nothing selected (a new load of the rows).
    reset: () => { list.page = 1; list.selected = new Set(); },
  };
}

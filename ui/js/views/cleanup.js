// Cleanup: package files in the project that are no longer needed (already installed, or
// damaged), with their total size and a button that deletes them.
import { h, icon, button, replaceChildren, withBusy, plural, append, formatSize } from '../dom.js';
import { api } from '../api.js';
import { on } from '../store.js';
import { toast, showError, messageOf, confirmDialog } from '../ui.js';

export function renderCleanupView(root) {
  const cleanups = [];
  const body = h('div', { class: 'card-body' });
  const summary = h('p', { class: 'view-subtitle', role: 'status' });
  const cleanButton = button('Delete files', { iconName: 'trash', variant: 'danger', disabled: true });

  async function load() {
    replaceChildren(body, h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { text: 'Looking for files to clean up…' })));
    let cleanup;
    try {
      cleanup = await api.getCleanup();
    } catch (error) {
      replaceChildren(body, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
      return;
    }
    const count = cleanup.packages.length;
    cleanButton.disabled = count === 0;
    cleanButton.querySelector('span').textContent = count ? `Delete ${plural(count, 'file')} (${formatSize(cleanup.size)})` : 'Delete files';
    summary.textContent = count ? `${plural(count, 'package file')}, ${formatSize(cleanup.size)} in all.` : 'Nothing to clean up.';
    if (!count) {
      replaceChildren(body, h('div', { class: 'empty-state' }, icon('check', { size: 32 }),
        h('p', { text: 'The project holds no package file that can be removed.' })));
      return;
    }
    const rows = cleanup.packages.map((pkg) => h('tr', {},
      h('td', { class: 'cell-name' }, h('span', { class: 'pkg-name', text: pkg.name })),
      h('td', { class: 'cell-version col-wide', text: pkg.version || '' }),
      h('td', { text: pkg.status === 'Installed' ? 'Installed already' : 'Damaged or not needed' }),
      h('td', { class: 'num', text: formatSize(pkg.size_bytes ?? pkg.size ?? '') })));
    replaceChildren(body,
      h('div', { class: 'table-scroll', tabindex: '0' },
        h('table', { class: 'table', 'aria-label': 'Files to clean up' },
          h('thead', {}, h('tr', {},
            h('th', { scope: 'col', text: 'Package' }),
            h('th', { scope: 'col', class: 'col-wide', text: 'Version' }),
            h('th', { scope: 'col', text: 'Reason' }),
            h('th', { scope: 'col', class: 'num', text: 'Size' }))),
          h('tbody', {}, rows))));
  }

  cleanButton.addEventListener('click', async () => {
    const ok = await confirmDialog({
      title: 'Delete the package files?',
      message: 'The listed package files are removed from the project’s packages folder. Packages already installed stay installed.',
      confirmLabel: 'Delete files',
      danger: true,
    });
    if (!ok) return;
    await withBusy(cleanButton, async () => {
      try {
        await api.cleanProject();
        toast('The package files were deleted.', 'success');
      } catch (error) {
        showError(error);
      }
      await load();
    });
  });

  append(root,
    h('div', { class: 'view-header' },
      h('div', { class: 'view-heading' },
        h('h1', { class: 'view-title', text: 'Cleanup' }),
        summary),
      h('div', { class: 'toolbar-actions' }, cleanButton)),
    h('section', { class: 'card', 'aria-label': 'Files to clean up' }, body));

  cleanups.push(on('job-finished', ({ kind }) => { if (kind === 'scan' || kind === 'packageDownload') load(); }));
  load();
  return { destroy() { for (const cleanup of cleanups) cleanup(); } };
}

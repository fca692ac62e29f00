// Install and update: installing marked or ready downloaded packages, refreshing the project
// from this computer, and copying the project's lists into this computer. All three change
// the computer, so they are offered only on the project's original computer.
import { h, icon, button, replaceChildren, withBusy, plural, append, formatSize } from '../dom.js';
import { api, isTrue } from '../api.js';
import { state, on, mainListCount, isOriginalComputer } from '../store.js';
import { isRunning, expect } from '../jobs.js';
import { reviewInstall, statusBadge, markAllDownloaded } from '../actions.js';
import { toast, showError, messageOf, confirmDialog } from '../ui.js';
import { showLog, withoutLogPath } from '../logs.js';

function resultLine(answer, emptyText, logType) {
  if (!answer || answer.success === '' || answer.success === undefined) {
    return h('p', { class: 'muted result-line', text: emptyText });
  }
  const ok = isTrue(answer.success);
  return h('p', { class: `result-line ${ok ? 'text-success' : 'text-danger'}` },
    icon(ok ? 'check' : 'alert', { size: 16 }),
    h('span', { text: `Last run: ${withoutLogPath(answer.message) || (ok ? 'finished' : 'failed')}` }),
    logType ? button('Show the log', { iconName: 'terminal', variant: 'ghost', onClick: () => showLog(logType) }) : null);
}

export function renderSystemView(root) {
  const cleanups = [];
  const original = isOriginalComputer();
  const readyBox = h('div', { class: 'card-body' });
  const installResult = h('div', {});
  const projectResult = h('div', {});
  const systemResult = h('div', {});
  const selected = new Set();

  const installMarkedButton = button('Review and install marked…', { iconName: 'box', variant: 'primary', onClick: () => reviewInstall({ marked: true }) });
  const markDownloadedButton = button('Mark all downloaded', { iconName: 'listCheck', onClick: () => withBusy(markDownloadedButton, markAllDownloaded) });
  const installSelectedButton = button('Install selected…', { iconName: 'box', onClick: () => reviewInstall({ names: [...selected] }) });
  const updateProjectButton = button('Update project', {
    iconName: 'refresh',
    onClick: () => withBusy(updateProjectButton, async () => {
      try {
        await api.updateProject();
        expect('updateProject');
        toast('Updating the project from this computer.', 'success', { group: 'updateProject' });
      } catch (error) {
        showError(error);
      }
    }),
  });
  const updateSystemButton = button('Update system…', {
    iconName: 'monitor',
    onClick: async () => {
      const ok = await confirmDialog({
        title: 'Update this computer’s package lists?',
        message: 'The package lists downloaded into the project are copied into this computer’s APT directories, so that its own package tools see them. This asks for the administrator password.',
        confirmLabel: 'Update system',
      });
      if (!ok) return;
      await withBusy(updateSystemButton, async () => {
        try {
          const answer = await api.updateSystem();
          expect('updateSystem');
          toast(answer.message || 'Updating system', 'success', { group: 'updateSystem' });
        } catch (error) {
          showError(error);
        }
      });
    },
  });

  function renderButtons() {
    const marked = mainListCount('marked-to-install');
    installMarkedButton.disabled = !original || marked === 0 || isRunning('install');
    installMarkedButton.querySelector('span').textContent = marked ? `Review and install ${plural(marked, 'marked package')}…` : 'Review and install marked…';
    markDownloadedButton.disabled = !original || mainListCount('downloaded') === 0;
    installSelectedButton.disabled = !original || selected.size === 0 || isRunning('install');
    installSelectedButton.querySelector('span').textContent = selected.size ? `Install ${plural(selected.size, 'selected package')}…` : 'Install selected…';
    updateProjectButton.disabled = !original || isRunning('updateProject');
    updateSystemButton.disabled = !original || isRunning('updateSystem');
  }

  async function loadReady() {
    replaceChildren(readyBox, h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { text: 'Checking the downloaded packages…' })));
    let packages;
    try {
      packages = await api.getInstallable();
    } catch (error) {
      replaceChildren(readyBox, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
      return;
    }
    for (const name of [...selected]) if (!packages.some((pkg) => pkg.name === name)) selected.delete(name);
    if (!packages.length) {
      replaceChildren(readyBox, h('p', { class: 'muted', text: 'No downloaded package is ready: either nothing is downloaded, or the downloaded packages still need others that are not downloaded yet.' }));
      renderButtons();
      return;
    }
    const rows = packages.map((pkg) => {
      const box = h('input', {
        type: 'checkbox',
        class: 'checkbox',
        checked: selected.has(pkg.name),
        disabled: !original,
        'aria-label': `Select ${pkg.name} for installation`,
        onChange: (event) => {
          if (event.target.checked) selected.add(pkg.name);
          else selected.delete(pkg.name);
          renderButtons();
        },
      });
      return h('tr', {},
        h('td', { class: 'cell-check' }, box),
        h('td', { class: 'cell-name' }, h('span', { class: 'pkg-name', text: pkg.name })),
        h('td', { class: 'cell-version col-wide', text: pkg.version || '' }),
        h('td', { class: 'cell-status' }, statusBadge(pkg.status)),
        h('td', { class: 'num', text: formatSize(pkg.size_bytes ?? pkg.size ?? '') }),
        h('td', { class: 'cell-description col-wide' }, h('span', { class: 'clamp', text: String(pkg.description || '').split('\n')[0] })));
    });
    replaceChildren(readyBox,
      h('p', { text: `${plural(packages.length, 'downloaded package')} can be installed as ${packages.length === 1 ? 'it is' : 'they are'}: everything ${packages.length === 1 ? 'it needs' : 'they need'} is downloaded or installed.` }),
      h('div', { class: 'table-scroll table-scroll-short', tabindex: '0' },
        h('table', { class: 'table table-compact', 'aria-label': 'Packages ready to install' },
          h('thead', {}, h('tr', {},
            h('th', { scope: 'col', class: 'cell-check' }, h('span', { class: 'sr-only', text: 'Select' })),
            h('th', { scope: 'col', text: 'Name' }),
            h('th', { scope: 'col', class: 'col-wide', text: 'Version' }),
            h('th', { scope: 'col', text: 'Status' }),
            h('th', { scope: 'col', class: 'num', text: 'Size' }),
            h('th', { scope: 'col', class: 'col-wide', text: 'Description' }))),
          h('tbody', {}, rows))),
      h('div', { class: 'button-row' }, installSelectedButton));
    renderButtons();
  }

  async function loadResults() {
    try {
      const [install, project, system] = await Promise.all([api.getInstallResult(), api.getUpdateProjectResult(), api.getUpdateSystemResult()]);
      replaceChildren(installResult, resultLine(install, 'No installation has run since VexoGet started.', 'install'));
      replaceChildren(projectResult, resultLine(project, 'The project has not been updated since VexoGet started.'));
      replaceChildren(systemResult, resultLine(system, 'The system has not been updated since VexoGet started.', 'update-system'));
    } catch (error) {
      replaceChildren(installResult, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
    }
  }

  const notOriginal = original ? null : h('div', { class: 'notice notice-warning', role: 'note' },
    icon('monitor', { size: 18 }),
    h('span', { text: `This is not the original computer of project ${state.project ? state.project.name : ''}. Installing and updating change the computer the project was made on, so they are offered only there. Carry the VexoGet folder back to that computer.` }));

  append(root,
    h('div', { class: 'view-header' },
      h('div', { class: 'view-heading' },
        h('h1', { class: 'view-title', text: 'Install and update' }),
        h('p', { class: 'view-subtitle', text: 'Install the downloaded packages offline and keep the project in step with this computer.' }))),
    notOriginal,
    h('section', { class: 'card', 'aria-labelledby': 'install-title' },
      h('header', { class: 'card-header' }, icon('box', { size: 18 }), h('h2', { id: 'install-title', class: 'card-title', text: 'Install packages' })),
      h('div', { class: 'card-body' },
        h('p', { text: 'The installation runs in a terminal window on this computer and asks for the administrator password. The project is refreshed afterwards.' }),
        h('div', { class: 'button-row' }, installMarkedButton, markDownloadedButton),
        installResult)),
    h('section', { class: 'card', 'aria-labelledby': 'ready-title' },
      h('header', { class: 'card-header' }, h('h2', { id: 'ready-title', class: 'card-title', text: 'Ready to install' })),
      readyBox),
    h('section', { class: 'card', 'aria-labelledby': 'update-title' },
      h('header', { class: 'card-header' }, icon('refresh', { size: 18 }), h('h2', { id: 'update-title', class: 'card-title', text: 'Update' })),
      h('div', { class: 'card-body split' },
        h('div', {},
          h('h3', { class: 'subheading', text: 'Update project' }),
          h('p', { text: 'Copies this computer’s sources, preferences, package lists and installed-package state into the project. Run it after software was installed or removed outside VexoGet.' }),
          updateProjectButton,
          projectResult),
        h('div', {},
          h('h3', { class: 'subheading', text: 'Update system' }),
          h('p', { text: 'Copies the package lists downloaded into the project into this computer, so its package tools know the new versions too.' }),
          updateSystemButton,
          systemResult))));

  cleanups.push(on('counts', renderButtons));
  cleanups.push(on('flags', renderButtons));
  cleanups.push(on('job-finished', ({ kind }) => {
    if (kind === 'install' || kind === 'updateProject' || kind === 'updateSystem') loadResults();
    if (kind === 'scan' || kind === 'packageDownload') loadReady();
    renderButtons();
  }));
  renderButtons();
  loadReady();
  loadResults();
  return { destroy() { for (const cleanup of cleanups) cleanup(); } };
}

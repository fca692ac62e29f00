// Repositories: downloading the package lists ("update lists"), scanning them, the result of
// the last list download, and adding a PPA.
import { h, icon, button, replaceChildren, withBusy, append, formatSize } from '../dom.js';
import { api } from '../api.js';
import { state, on } from '../store.js';
import { isRunning, anyDownloadRunning } from '../jobs.js';
import { startRepositoryDownload, startScan } from '../actions.js';
import { toast, showError, messageOf } from '../ui.js';

const PPA_PATTERN = /^ppa:([^/\s]+)\/([^/\s]+)$/;

/** The usual sources-list line of a PPA, offered as a starting point the user can edit. */
export function suggestedPpaEntry(ppa, release) {
  const match = PPA_PATTERN.exec(ppa.trim());
  if (!match || !release.trim()) return '';
  return `deb http://ppa.launchpad.net/${match[1]}/${match[2]}/ubuntu ${release.trim()} main`;
}

export function renderRepositoriesView(root) {
  const cleanups = [];
  const resultBox = h('div', { class: 'card-body' });

  const updateButton = button('Update lists', { iconName: 'globe', variant: 'primary', onClick: () => withBusy(updateButton, () => startRepositoryDownload()) });
  const scanButton = button('Scan again', { iconName: 'refresh', onClick: () => withBusy(scanButton, () => startScan(false)) });
  const statusScanButton = button('Rescan installed packages only', { iconName: 'hardDrive', onClick: () => withBusy(statusScanButton, () => startScan(true)) });
  const editButton = button('Edit sources list', {
    iconName: 'terminal',
    title: 'Opens the project’s sources list in a text editor on the computer running VexoGet',
    onClick: () => {
      toast('The sources list opens in an editor on the computer running VexoGet. Scan again after saving it.', 'info');
      api.openSourcesList().catch(showError);
    },
  });

  function renderButtons() {
    const downloading = anyDownloadRunning();
    updateButton.disabled = downloading;
    updateButton.title = downloading ? 'A download is running' : 'Downloads the package lists of every repository of this project (needs internet)';
    scanButton.disabled = isRunning('scan');
    statusScanButton.disabled = isRunning('scan');
  }

  async function loadResult() {
    let result;
    try {
      result = await api.getDownloadRepositoryResult();
    } catch (error) {
      replaceChildren(resultBox, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
      return;
    }
    const succeeded = (result && Array.isArray(result.success)) ? result.success : [];
    const failed = (result && Array.isArray(result.failed)) ? result.failed : [];
    if (!succeeded.length && !failed.length) {
      replaceChildren(resultBox, h('p', { class: 'muted', text: 'The lists have not been downloaded since VexoGet started.' }));
      return;
    }
    const rows = [
      ...failed.map((item) => ({ ...item, ok: false })),
      ...succeeded.map((item) => ({ ...item, ok: true })),
    ].map((item) => h('tr', { class: item.ok ? '' : 'is-failed' },
      h('td', { class: 'cell-name', text: item.name || '' }),
      h('td', {}, h('span', { class: `badge ${item.ok ? 'badge-installed' : 'badge-failed'}`, text: item.ok ? 'Downloaded' : 'Failed' })),
      h('td', { class: 'num', text: formatSize(item.size || '') }),
      h('td', { class: 'cell-error', text: item.ok ? '' : (item.error_message || 'Not downloaded') })));
    replaceChildren(resultBox,
      h('p', { class: failed.length ? 'notice notice-warning' : 'notice notice-success', text: failed.length ? `${failed.length} of ${failed.length + succeeded.length} lists could not be downloaded.` : `All ${succeeded.length} lists were downloaded.` }),
      h('div', { class: 'table-scroll table-scroll-short', tabindex: '0' },
        h('table', { class: 'table table-compact', 'aria-label': 'Last list download' },
          h('thead', {}, h('tr', {},
            h('th', { scope: 'col', text: 'Repository' }),
            h('th', { scope: 'col', text: 'Result' }),
            h('th', { scope: 'col', class: 'num', text: 'Size' }),
            h('th', { scope: 'col', text: 'Message' }))),
          h('tbody', {}, rows))));
  }

  // Add a PPA --------------------------------------------------------------------------------
  const ppaInput = h('input', { id: 'ppa-name', class: 'input', placeholder: 'ppa:owner/archive', autocomplete: 'off', spellcheck: 'false', 'aria-describedby': 'ppa-hint' });
  const releaseInput = h('input', { id: 'ppa-release', class: 'input', autocomplete: 'off', spellcheck: 'false', value: (state.project && state.project.codename) || '' });
  const entryInput = h('textarea', { id: 'ppa-entry', class: 'input textarea', rows: '2', spellcheck: 'false', 'aria-describedby': 'ppa-entry-hint' });
  const ppaMessage = h('p', { class: 'field-message', role: 'alert' });
  const addButton = button('Add PPA', { iconName: 'plus', variant: 'primary', type: 'submit' });
  const afterAdd = h('div', { class: 'after-add' });
  let entryEdited = false;

  const refreshSuggestion = () => {
    if (!entryEdited) entryInput.value = suggestedPpaEntry(ppaInput.value, releaseInput.value);
  };
  ppaInput.addEventListener('input', () => {
    refreshSuggestion();
    const value = ppaInput.value.trim();
    ppaMessage.textContent = value && !PPA_PATTERN.test(value) ? 'Write the PPA as ppa:owner/archive.' : '';
    ppaMessage.className = `field-message${ppaMessage.textContent ? ' is-error' : ''}`;
  });
  releaseInput.addEventListener('input', refreshSuggestion);
  entryInput.addEventListener('input', () => { entryEdited = entryInput.value.trim() !== ''; });

  const form = h('form', { class: 'form-grid', novalidate: true },
    h('label', { class: 'field-label', for: 'ppa-name', text: 'PPA' }),
    h('div', {}, ppaInput, h('p', { id: 'ppa-hint', class: 'hint', text: 'A Personal Package Archive, such as ppa:owner/archive.' })),
    h('label', { class: 'field-label', for: 'ppa-release', text: 'Release' }),
    h('div', {}, releaseInput, h('p', { class: 'hint', text: 'The code name of the original computer’s release.' })),
    h('label', { class: 'field-label', for: 'ppa-entry', text: 'Sources list entry' }),
    h('div', {}, entryInput, h('p', { id: 'ppa-entry-hint', class: 'hint', text: 'The line written into the project’s sources. It is filled in from the PPA; change it if the archive lives elsewhere.' })),
    h('span', {}),
    h('div', { class: 'form-actions' }, addButton),
    h('span', {}),
    h('div', {}, ppaMessage, afterAdd));

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const ppa = ppaInput.value.trim();
    const release = releaseInput.value.trim();
    const entry = entryInput.value.trim();
    replaceChildren(afterAdd);
    let problem = '';
    if (!PPA_PATTERN.test(ppa)) problem = 'Write the PPA as ppa:owner/archive.';
    else if (!release) problem = 'Enter the release code name.';
    else if (release.includes('/')) problem = 'A release name cannot contain “/”.';
    else if (!entry) problem = 'Enter the sources list entry.';
    if (problem) {
      ppaMessage.textContent = problem;
      ppaMessage.className = 'field-message is-error';
      return;
    }
    withBusy(addButton, async () => {
      try {
        if (await api.checkPpaExists(ppa)) {
          ppaMessage.textContent = `The Personal Package Archive '${ppa}' already exist`;
          ppaMessage.className = 'field-message is-error';
          return;
        }
        await api.addPpa(ppa, `${entry}\n`, release);
        ppaMessage.textContent = `${ppa} was added to the project.`;
        ppaMessage.className = 'field-message is-success';
        const download = button(`Download the lists of ${ppa}`, { iconName: 'download', variant: 'primary', onClick: () => withBusy(download, () => startRepositoryDownload(ppa)) });
        replaceChildren(afterAdd, download);
        ppaInput.value = '';
        entryInput.value = '';
        entryEdited = false;
      } catch (error) {
        ppaMessage.textContent = messageOf(error);
        ppaMessage.className = 'field-message is-error';
      }
    });
  });

  append(root,
    h('div', { class: 'view-header' },
      h('div', { class: 'view-heading' },
        h('h1', { class: 'view-title', text: 'Repositories' }),
        h('p', { class: 'view-subtitle', text: 'Download the package lists of the project’s repositories, then browse and mark packages.' }))),
    h('section', { class: 'card', 'aria-labelledby': 'lists-title' },
      h('header', { class: 'card-header' },
        h('h2', { id: 'lists-title', class: 'card-title', text: 'Package lists' })),
      h('div', { class: 'card-body' },
        h('p', { text: 'Update lists downloads the package lists of every repository in the project. This needs an internet connection; a scan reads the new lists afterwards. Progress appears at the top of the page.' }),
        h('div', { class: 'button-row' }, updateButton, scanButton, statusScanButton, editButton))),
    h('section', { class: 'card', 'aria-labelledby': 'last-title' },
      h('header', { class: 'card-header' }, h('h2', { id: 'last-title', class: 'card-title', text: 'Last list download' })),
      resultBox),
    h('section', { class: 'card', 'aria-labelledby': 'ppa-title' },
      h('header', { class: 'card-header' }, icon('plus', { size: 18 }), h('h2', { id: 'ppa-title', class: 'card-title', text: 'Add a PPA' })),
      h('div', { class: 'card-body' }, form)));

  cleanups.push(on('flags', renderButtons));
  cleanups.push(on('job-finished', ({ kind }) => { if (kind === 'repositoryDownload') loadResult(); renderButtons(); }));
  renderButtons();
  loadResult();
  return { destroy() { for (const cleanup of cleanups) cleanup(); } };
}

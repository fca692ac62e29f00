// Repositories: downloading the package lists ("update lists"), scanning them, the result of
// the last list download, and adding a PPA.
import { h, icon, button, replaceChildren, withBusy, append, plural, formatDate } from '../dom.js';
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

const TRUST_LABELS = {
  verified: ['Verified', 'badge-installed'],
  trusted: ['Trusted by option', 'badge-upgradable'],
  unverified: ['Not verified', 'badge-failed'],
  missing: ['No list yet', 'badge-available'],
};

/** How a source's list is trusted: a badge and the detail (the key that signed it, or why not). */
export function trustBadge(source) {
  const [label, kind] = TRUST_LABELS[source.trust] || [source.trust || 'Unknown', 'badge-available'];
  let detail = String(source.trust_detail || '');
  if (source.trust === 'verified' && detail) detail = `Signed by ${detail.replace(/^signed by /i, '')}`;
  if (source.trust === 'trusted' || source.trust === 'missing') detail = detail === 'trusted by option' ? 'The source is marked trusted=yes: no signature is checked.' : detail;
  if (source.trust === 'missing') detail = '';
  return { label, detail, badge: () => h('span', { class: `badge ${kind}`, text: label }) };
}

/** "3 days ago" (and the like) for a list written at `seconds` since the epoch; "Never" for 0. */
export function listAge(seconds, now = Date.now()) {
  if (!seconds) return 'Never downloaded';
  const elapsed = Math.max(0, now / 1000 - seconds);
  const format = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });
  if (elapsed < 60) return format.format(0, 'second');
  if (elapsed < 3600) return format.format(-Math.round(elapsed / 60), 'minute');
  if (elapsed < 86400) return format.format(-Math.round(elapsed / 3600), 'hour');
  return format.format(-Math.round(elapsed / 86400), 'day');
}

// "deb.debian.org/debian/ bookworm main": the archive without its scheme, the suite, the component.
function sourceTitle(source) {
  const archive = String(source.url || '').replace(/^[a-z]+:\/\//i, '');
  return [archive, source.release, source.component].filter(Boolean).join(' ') || source.name || '';
}

function lastDownload(record) {
  if (!record) return h('span', { class: 'muted', text: 'Not downloaded by VexoGet yet' });
  const when = formatDate(new Date(record.time * 1000).toISOString());
  if (record.result === 'updated') {
    return [h('span', { class: 'badge badge-installed', text: 'Updated' }), ' ', h('span', { class: 'muted', text: when })];
  }
  return [h('span', { class: 'badge badge-failed', text: 'Failed' }), ' ', h('span', { class: 'muted', text: when })];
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

  // Each source with the trust of its list on disk, the list's age and its last download.
  async function loadResult() {
    let sources;
    try {
      sources = await api.getSources();
    } catch (error) {
      replaceChildren(resultBox, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
      return;
    }
    if (!sources.length) {
      replaceChildren(resultBox, h('p', { class: 'muted', text: 'The project names no repository. Add a PPA below or edit the sources list.' }));
      return;
    }
    const failed = sources.filter((source) => source.last_download && source.last_download.result === 'failed');
    const unverified = sources.filter((source) => source.trust === 'unverified');
    const missing = sources.filter((source) => source.trust === 'missing');
    const notices = [];
    if (failed.length) notices.push(h('p', { class: 'notice notice-warning', text: `The last download of ${failed.length} of ${plural(sources.length, 'list')} failed; the previous list stays in use.` }));
    if (unverified.length) notices.push(h('p', { class: 'notice notice-warning', text: `${plural(unverified.length, 'list')} on disk ${unverified.length === 1 ? 'is' : 'are'} not verified by a signed Release.` }));
    if (missing.length) notices.push(h('p', { class: 'notice notice-info', text: `${plural(missing.length, 'list')} ${missing.length === 1 ? 'has' : 'have'} not been downloaded yet.` }));
    if (!notices.length) notices.push(h('p', { class: 'notice notice-success', text: `All ${plural(sources.length, 'list')} are on disk and vouched for.` }));
    const rows = sources.flatMap((source) => {
      const trust = trustBadge(source);
      const age = listAge(source.list_time);
      const failure = source.last_download && source.last_download.result === 'failed';
      const row = h('tr', { class: failure ? 'is-failed' : '' },
        h('th', { scope: 'row', class: 'cell-source' },
          h('span', { class: 'source-name', text: sourceTitle(source) }),
          // On a phone the trust and the age go under the name, their columns hidden.
          h('span', { class: 'narrow-only source-extra' }, trust.badge(), ' ', h('span', { text: age })),
          h('span', { class: 'narrow-only trust-detail', text: trust.detail })),
        h('td', { class: 'col-wide cell-trust' }, trust.badge(), trust.detail ? h('span', { class: 'trust-detail', text: trust.detail }) : null),
        h('td', { class: 'col-wide cell-age', text: age, title: source.list_time ? formatDate(new Date(source.list_time * 1000).toISOString()) : undefined }),
        h('td', { class: 'cell-last' }, lastDownload(source.last_download)));
      // A failure's reason takes a row of its own, the table's whole width, at every size.
      if (!failure) return [row];
      return [row, h('tr', { class: 'source-reason-row' },
        h('td', { colspan: '4' }, h('span', { class: 'cell-error source-reason', text: source.last_download.reason || 'The list was not downloaded.' })))];
    });
    replaceChildren(resultBox, notices,
      h('div', { class: 'table-scroll', tabindex: '0', role: 'region', 'aria-label': 'Repositories of the project' },
        h('table', { class: 'table table-compact sources-table', id: 'sources-table', 'aria-labelledby': 'last-title' },
          h('thead', {}, h('tr', {},
            h('th', { scope: 'col', text: 'Repository' }),
            h('th', { scope: 'col', class: 'col-wide', text: 'Trust' }),
            h('th', { scope: 'col', class: 'col-wide', text: 'List from' }),
            h('th', { scope: 'col', text: 'Last download' }))),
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
    else if (/[\r\n]/.test(entry)) problem = 'The sources list entry is one line: a second line would add another source.';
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
        // The entry goes as the one line it is: the server refuses any line break in it.
        await api.addPpa(ppa, entry, release);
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
      h('header', { class: 'card-header' }, h('h2', { id: 'last-title', class: 'card-title', text: 'Repositories and their lists' })),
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

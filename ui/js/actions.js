// The actions that start work on the server, each behind a dialog that shows what will
// happen first: downloads list what will be fetched and what is already there with the three
// sizes, installs list what will be installed and what still has to be downloaded.
import { h, icon, plural, append, replaceChildren, formatSize } from './dom.js';
import { api, CommandError } from './api.js';
import { expect, isRunning, anyDownloadRunning } from './jobs.js';
import { state, emit, isOriginalComputer } from './store.js';
import { openDialog, packageMiniTable, toast, showError, messageOf, confirmDialog } from './ui.js';

export const STATUS_TEXT = {
  Available: 'Available',
  Installed: 'Installed',
  Upgradable: 'Upgradable',
  Downloaded: 'Downloaded',
  '': 'Newer installed',
};

export function statusBadge(status) {
  const text = STATUS_TEXT[status] ?? status;
  const key = (status || 'newer').toLowerCase().replace(/[^a-z]/g, '');
  return h('span', {
    class: `badge badge-${key}`,
    title: status === '' ? 'The installed version is newer than the one the repositories offer' : undefined,
    text,
  });
}

/** Which marked list a package's checkbox addresses, or null when it cannot be marked here. */
export function markTypeFor(pkg) {
  if (pkg.status === 'Installed') return null;
  if (pkg.status === 'Downloaded') return isOriginalComputer() ? 'to-install' : null;
  return 'to-download';
}

export function markLabel(pkg) {
  const type = markTypeFor(pkg);
  if (type === 'to-install') return `Mark ${pkg.name} for installation`;
  if (type === 'to-download') return `Mark ${pkg.name} for download`;
  if (pkg.status === 'Installed') return `${pkg.name} is installed`;
  return `${pkg.name} is downloaded; install it on its original computer`;
}

/** Marks or unmarks one package; returns the new mark state. */
export async function setMarked(pkg, marked) {
  const type = markTypeFor(pkg);
  if (!type) return pkg.marked;
  if (marked) await api.mark(type, [pkg.name]);
  else await api.unmark(type, pkg.name);
  pkg.marked = marked;
  emit('marks-changed', { type });
  return marked;
}

function sizeSummary(deps) {
  return h('dl', { class: 'size-summary' },
    h('div', { class: 'size-item' },
      h('dt', { text: 'To download' }),
      h('dd', { text: formatSize(deps.unsatisfiedSize) }),
      h('dd', { class: 'size-count', text: plural(deps.unsatisfied.length, 'package') })),
    h('div', { class: 'size-item' },
      h('dt', { text: 'Already downloaded' }),
      h('dd', { text: formatSize(deps.satisfiedSize) }),
      h('dd', { class: 'size-count', text: plural(deps.satisfied.length, 'package') })),
    h('div', { class: 'size-item size-total' },
      h('dt', { text: 'Total' }),
      h('dd', { text: formatSize(deps.overallSize) }),
      h('dd', { class: 'size-count', text: plural(deps.unsatisfied.length + deps.satisfied.length, 'package') })));
}

function loading(text) {
  return h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { text }));
}

function dependencyBody(deps) {
  return [
    sizeSummary(deps),
    h('h3', { class: 'dialog-section-title' }, icon('download', { size: 16 }), h('span', { text: 'Will be downloaded' })),
    packageMiniTable(deps.unsatisfied, { caption: 'Packages that will be downloaded', emptyText: 'Nothing: every needed package is downloaded or installed already.' }),
    h('h3', { class: 'dialog-section-title' }, icon('check', { size: 16 }), h('span', { text: 'Already downloaded' })),
    packageMiniTable(deps.satisfied, { caption: 'Packages already downloaded', emptyText: 'None of the needed packages is downloaded yet.' }),
  ];
}

async function startDownload({ names, marked, deps }) {
  if (anyDownloadRunning()) throw new CommandError('A download is already running. Wait for it to end or stop it first.');
  const items = deps.unsatisfied.map((pkg) => pkg.name);
  if (marked) {
    await api.downloadMarked();
    expect('packageDownload', { items });
  } else if (names.length === 1) {
    await api.downloadPackage(names[0]);
    expect('packageDownload', { items, mainPackage: names[0] });
  } else {
    await api.downloadPackages(names);
    expect('packageDownload', { items });
  }
  toast(items.length ? `Downloading ${plural(items.length, 'package')}.` : 'Everything is downloaded already.', 'success', { group: 'packageDownload' });
}

async function startInstall({ names, marked }) {
  if (isRunning('install')) throw new CommandError('An installation is already running.');
  const answer = marked ? await api.installMarked() : await api.installPackages(names);
  expect('install');
  toast(answer.message || 'Installation Started', 'success', { group: 'install' });
}

/**
 * Adds to `container` a warning listing the requirements that no repository
 * satisfies (the installation would fail in dpkg), or says that the check failed.
 */
function warnUnmet(container, query) {
  api.getUnmetRequirements(query).then((unmet) => {
    if (!unmet.length) return;
    container.prepend(h('div', { class: 'notice notice-warning unmet-requirements', role: 'alert' },
      h('p', { text: `${plural(unmet.length, 'requirement')} cannot be met by any repository, so the installation would fail:` }),
      h('ul', {}, ...unmet.map((u) => h('li', { text: `${u.package} (${u.field}): ${u.dependency}${u.reason ? ` (${u.reason})` : ''}` })))));
  }).catch((error) => {
    container.prepend(h('p', { class: 'notice notice-warning', role: 'alert', text: `Unmet requirements could not be checked: ${messageOf(error)}` }));
  });
}

/**
 * Shows what a download would fetch and starts it on confirmation.
 * Either `names` (one package or several) or `marked: true` (the marked-for-download list).
 */
export function reviewDownload({ names = [], marked = false, title } = {}) {
  const heading = title || (marked ? 'Download the marked packages'
    : names.length === 1 ? `Download ${names[0]}` : `Download ${plural(names.length, 'package')}`);
  return openDialog({
    title: heading,
    size: 'large',
    build(body, close, setActions) {
      body.append(loading('Working out the dependencies…'));
      setActions([{ label: 'Cancel' }, { label: 'Download', variant: 'primary', iconName: 'download', disabled: true }]);
      api.getDependencies(marked ? { marked: 'to-download' } : { names }).then((deps) => {
        replaceChildren(body, ...dependencyBody(deps));
        warnUnmet(body, marked ? {} : { names });
        const nothing = deps.unsatisfied.length === 0;
        if (nothing) body.prepend(h('p', { class: 'notice notice-info', text: 'Everything needed is downloaded or installed already.' }));
        setActions([
          { label: 'Cancel' },
          {
            label: nothing ? 'Nothing to download' : `Download ${plural(deps.unsatisfied.length, 'package')} (${deps.unsatisfiedSize})`,
            variant: 'primary',
            iconName: 'download',
            disabled: nothing,
            autofocus: true,
            onClick: async (closeDialog, btn) => {
              btn.disabled = true;
              try {
                await startDownload({ names, marked, deps });
                closeDialog(true);
              } catch (error) {
                btn.disabled = false;
                showError(error);
              }
            },
          },
        ]);
        const primary = body.closest('dialog').querySelector('.dialog-footer .btn-primary');
        if (primary && !primary.disabled) primary.focus();
      }).catch((error) => {
        replaceChildren(body, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
        setActions([{ label: 'Close' }]);
      });
    },
  });
}

/** Shows what an installation needs and starts it on confirmation (original computer only). */
export function reviewInstall({ names = [], marked = false, title } = {}) {
  if (!isOriginalComputer()) {
    toast('Packages can be installed only on the project’s original computer.', 'warning');
    return Promise.resolve();
  }
  const heading = title || (marked ? 'Install the marked packages'
    : names.length === 1 ? `Install ${names[0]}` : `Install ${plural(names.length, 'package')}`);
  return openDialog({
    title: heading,
    size: 'large',
    build(body, close, setActions) {
      body.append(loading('Checking that everything is downloaded…'));
      setActions([{ label: 'Cancel' }, { label: 'Install', variant: 'primary', iconName: 'box', disabled: true }]);
      api.getDependencies(marked ? { marked: 'to-install' } : { names }).then((deps) => {
        const missing = deps.unsatisfied.length > 0;
        const none = deps.satisfied.length === 0;
        replaceChildren(body,
          missing
            ? h('p', { class: 'notice notice-warning', role: 'alert', text: `${plural(deps.unsatisfied.length, 'package')} still ${deps.unsatisfied.length === 1 ? 'has' : 'have'} to be downloaded before this can be installed. Carry the project to a computer with internet, download them, and come back.` })
            : h('p', { class: 'notice notice-info', text: 'A terminal window opens on this computer for the installation; it asks for the administrator password.' }),
          h('h3', { class: 'dialog-section-title' }, icon('box', { size: 16 }), h('span', { text: 'Will be installed' })),
          packageMiniTable(deps.satisfied, { caption: 'Packages that will be installed', emptyText: 'No downloaded package is needed.' }),
          missing ? h('h3', { class: 'dialog-section-title' }, icon('download', { size: 16 }), h('span', { text: 'Still to download' })) : null,
          missing ? packageMiniTable(deps.unsatisfied, { caption: 'Packages still to download', emptyText: '' }) : null,
        );
        warnUnmet(body, marked ? {} : { names });
        setActions([
          { label: 'Cancel' },
          {
            label: none && !missing ? 'Nothing to install' : 'Install',
            variant: 'primary',
            iconName: 'box',
            disabled: missing || none,
            autofocus: true,
            onClick: async (closeDialog, btn) => {
              btn.disabled = true;
              try {
                await startInstall({ names, marked });
                closeDialog(true);
              } catch (error) {
                btn.disabled = false;
                showError(error);
              }
            },
          },
        ]);
      }).catch((error) => {
        replaceChildren(body, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
        setActions([{ label: 'Close' }]);
      });
    },
  });
}

/** Details of one package with its dependencies and the actions that fit its status. */
export function packageDialog(pkg, { onMarkChange } = {}) {
  const installedVersion = pkg.status === 'Installed' ? pkg.version : state.installedVersions.get(pkg.name) || '';
  return openDialog({
    title: pkg.name,
    size: 'large',
    build(body, close, setActions) {
      append(body,
        h('div', { class: 'pkg-facts' },
          fact('Version', pkg.version),
          fact('Installed version', installedVersion || 'Not installed or unknown'),
          h('div', { class: 'fact' }, h('span', { class: 'fact-label', text: 'Status' }), statusBadge(pkg.status)),
          fact('Section', pkg.section || '—'),
          fact('Size', formatSize(pkg.size_bytes ?? pkg.size) || '—')),
        h('div', { class: 'pkg-description', tabindex: '0' },
          h('p', { class: 'pkg-summary', text: String(pkg.description || '').split('\n')[0] || 'No description.' })),
        h('div', { class: 'details-slot' }, loading('Reading the package’s fields…')),
        h('div', { class: 'deps-slot' }, loading('Working out the dependencies…')));
      const slot = body.querySelector('.deps-slot');
      const detailsSlot = body.querySelector('.details-slot');
      api.getPackageDetails(pkg.name).then((details) => {
        // The lists carry the summary; the details add the long description under it.
        if (details && details.long_description) {
          body.querySelector('.pkg-description').append(h('p', { class: 'pkg-long-description', text: details.long_description }));
        }
        replaceChildren(detailsSlot, ...detailsBody(details));
      }, (error) => {
        replaceChildren(detailsSlot, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
      });
      const markAction = () => {
        const type = markTypeFor(pkg);
        if (!type) return null;
        const verb = type === 'to-install' ? 'installation' : 'download';
        return {
          label: pkg.marked ? `Unmark for ${verb}` : `Mark for ${verb}`,
          iconName: pkg.marked ? 'x' : 'check',
          onClick: async (closeDialog, btn) => {
            btn.disabled = true;
            try {
              await setMarked(pkg, !pkg.marked);
              if (onMarkChange) onMarkChange(pkg);
              toast(pkg.marked ? `${pkg.name} is marked for ${verb}.` : `${pkg.name} is no longer marked.`, 'success');
              closeDialog(true);
            } catch (error) {
              btn.disabled = false;
              showError(error);
            }
          },
        };
      };
      setActions([{ label: 'Close' }, markAction()].filter(Boolean));
      api.getDependencies({ names: [pkg.name] }).then((deps) => {
        replaceChildren(slot, h('h3', { class: 'dialog-section-title dialog-section-first' }, icon('tree', { size: 16 }), h('span', { text: 'Dependencies' })), ...dependencyBody(deps));
        warnUnmet(slot, { names: [pkg.name] });
        const actions = [{ label: 'Close' }, markAction()].filter(Boolean);
        if (deps.unsatisfied.length > 0) {
          actions.push({
            label: `Download (${formatSize(deps.unsatisfiedSize)})`,
            variant: 'primary',
            iconName: 'download',
            onClick: async (closeDialog, btn) => {
              btn.disabled = true;
              try {
                await startDownload({ names: [pkg.name], marked: false, deps });
                closeDialog(true);
              } catch (error) {
                btn.disabled = false;
                showError(error);
              }
            },
          });
        } else if (isOriginalComputer() && pkg.status === 'Downloaded' && deps.satisfied.length > 0) {
          actions.push({
            label: 'Install',
            variant: 'primary',
            iconName: 'box',
            onClick: async (closeDialog) => {
              closeDialog(true);
              reviewInstall({ names: [pkg.name] });
            },
          });
        }
        setActions(actions);
      }).catch((error) => {
        replaceChildren(slot, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
      });
    },
  });
}

const RELATIONSHIP_FIELDS = [
  ['pre_depends', 'Pre-Depends'], ['depends', 'Depends'], ['recommends', 'Recommends'], ['suggests', 'Suggests'],
  ['conflicts', 'Conflicts'], ['breaks', 'Breaks'], ['provides', 'Provides'],
];

/** The package's relationship fields, who needs it, where it comes from and its file. */
function detailsBody(details) {
  const relationships = RELATIONSHIP_FIELDS.filter(([key]) => details[key])
    .flatMap(([key, label]) => [h('dt', { text: label }), h('dd', { class: 'relationship', text: details[key] })]);
  const parts = [h('h3', { class: 'dialog-section-title dialog-section-first' }, icon('link', { size: 16 }), h('span', { text: 'Relationships' }))];
  parts.push(relationships.length ? h('dl', { class: 'field-list' }, relationships)
    : h('p', { class: 'muted', text: 'This package names no other package.' }));
  const reverse = details.reverse_dependencies || [];
  parts.push(h('h3', { class: 'dialog-section-title' }, icon('tree', { size: 16 }), h('span', { text: `Needed by (${reverse.length})` })));
  if (reverse.length) {
    const byField = new Map();
    for (const item of reverse) byField.set(item.field, [...(byField.get(item.field) || []), item.name]);
    parts.push(h('dl', { class: 'field-list' },
      [...byField].flatMap(([field, names]) => [h('dt', { text: field }), h('dd', { class: 'relationship', text: names.join(', ') })])));
  } else {
    parts.push(h('p', { class: 'muted', text: 'No package of the lists names it.' }));
  }
  const repository = details.repository;
  const origin = repository ? [repository.url, repository.release, repository.component].filter(Boolean).join(' ')
    : details.offered ? 'Unknown' : 'No repository offers it: it is known only as installed.';
  parts.push(h('h3', { class: 'dialog-section-title' }, icon('globe', { size: 16 }), h('span', { text: 'Source' })),
    h('dl', { class: 'field-list' },
      h('dt', { text: 'Repository' }), h('dd', { text: origin }),
      details.filename ? h('dt', { text: 'File' }) : null, details.filename ? h('dd', { class: 'relationship', text: details.filename }) : null,
      h('dt', { text: 'Download size' }), h('dd', { text: details.size ? `${formatSize(details.size_bytes)} (${new Intl.NumberFormat().format(details.size_bytes)} bytes)` : '—' })));
  return parts;
}

function fact(label, value) {
  return h('div', { class: 'fact' }, h('span', { class: 'fact-label', text: label }), h('span', { class: 'fact-value', text: value || '' }));
}

/** Starts "update lists": downloads every repository list of the project (or one PPA's). */
export async function startRepositoryDownload(ppa) {
  if (anyDownloadRunning()) {
    toast('A download is already running. Wait for it to end or stop it first.', 'warning');
    return false;
  }
  try {
    await api.downloadRepositories(ppa);
    expect('repositoryDownload');
    toast(ppa ? `Downloading the package lists of ${ppa}.` : 'Downloading the package lists. A scan follows.', 'success', { group: 'repositoryDownload' });
    return true;
  } catch (error) {
    showError(error);
    return false;
  }
}

export async function startScan(statusFileOnly = false) {
  try {
    await api.scanRepositories(statusFileOnly);
    expect('scan');
    return true;
  } catch (error) {
    showError(error);
    return false;
  }
}

export async function clearMarked(type) {
  const what = type === 'to-download' ? 'download' : 'installation';
  const ok = await confirmDialog({
    title: `Clear the ${what} list?`,
    message: `Every package marked for ${what} is unmarked. No file is deleted.`,
    confirmLabel: 'Clear list',
  });
  if (!ok) return false;
  try {
    await api.clearMarks(type);
    emit('marks-changed', { type });
    toast(`The ${what} list is empty now.`, 'success');
    return true;
  } catch (error) {
    showError(error);
    return false;
  }
}

export async function markAllUpgradable() {
  try {
    await api.markAllUpgradable();
    emit('marks-changed', { type: 'to-download' });
    toast('Every upgradable package is marked for download.', 'success');
    return true;
  } catch (error) {
    showError(error);
    return false;
  }
}

export async function markAllDownloaded() {
  try {
    await api.markAllDownloaded();
    emit('marks-changed', { type: 'to-install' });
    toast('Every downloaded package is marked for installation.', 'success');
    return true;
  } catch (error) {
    showError(error);
    return false;
  }
}

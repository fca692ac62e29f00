// The package table: one list (a main list or a section) read a page at a time with
// get-package-page, which keeps no cursor on the server: search as you type (names, or names
// and descriptions), sorting by name, size or section, jumping to a page or a letter, marking
// checkboxes and keyboard navigation.
import { h, icon, button, debounce, replaceChildren, plural, withBusy, append, formatSize } from '../dom.js';
import { api } from '../api.js';
import { state, on, emit, mainListCount, isOriginalComputer } from '../store.js';
import { isRunning } from '../jobs.js';
import {
  statusBadge, markTypeFor, markLabel, setMarked, packageDialog, reviewDownload, reviewInstall,
  clearMarked, markAllUpgradable, markAllDownloaded, startRepositoryDownload,
} from '../actions.js';
import { showError, messageOf } from '../ui.js';

const SEARCH_DELAY_MS = 250;
const PAGE_SIZE = 20;
const LETTERS = ['0-9', ...'abcdefghijklmnopqrstuvwxyz'];

export const MAIN_LIST_TITLES = {
  available: 'Available packages',
  installed: 'Installed packages',
  upgradable: 'Upgradable packages',
  downloaded: 'Downloaded packages',
  'marked-to-download': 'Marked for download',
  'marked-to-install': 'Marked for installation',
};

export function renderPackagesView(root, list) {
  const view = {
    list,
    page: [],
    offset: 0,
    total: 0,
    search: '',
    inDescriptions: false,
    sort: 'name',
    descending: false,
    loading: false,
    error: '',
    sequence: 0,
    focusRow: 0,
  };
  const cleanups = [];

  const titleText = list.kind === 'section'
    ? (sectionDescription(list.name) || list.name)
    : MAIN_LIST_TITLES[list.name] || list.name;

  const searchInput = h('input', {
    type: 'search',
    id: 'package-search',
    class: 'input search-input',
    placeholder: 'Search this list…',
    autocomplete: 'off',
    spellcheck: 'false',
    'aria-describedby': 'search-hint',
  });
  const inDescriptionsBox = h('input', { type: 'checkbox', id: 'search-descriptions', class: 'checkbox' });
  const sortSelect = h('select', { id: 'package-sort', class: 'input select-input' },
    h('option', { value: 'name', text: 'Name' }),
    h('option', { value: 'size', text: 'Size' }),
    h('option', { value: 'section', text: 'Section' }));
  const orderButton = button('Ascending', { iconName: 'arrowUpCircle', variant: 'ghost', attrs: { 'aria-pressed': 'false' } });
  const letterSelect = h('select', { id: 'package-letter', class: 'input select-input' },
    h('option', { value: '', text: '—' }),
    ...LETTERS.map((letter) => h('option', { value: letter, text: letter.toUpperCase() })));
  const pageInput = h('input', { type: 'number', id: 'package-page-number', 'aria-label': 'Page number', class: 'input page-input', min: '1', step: '1', inputmode: 'numeric' });
  const pageCount = h('span', { class: 'pager-count' });
  const subtitle = h('p', { class: 'view-subtitle', id: 'list-subtitle' });
  const toolbarActions = h('div', { class: 'toolbar-actions' });
  const tableWrap = h('div', { class: 'table-wrap' });
  const pagerInfo = h('span', { class: 'pager-info', role: 'status', 'aria-live': 'polite' });
  const prevButton = button('Previous', { iconName: 'chevronLeft', onClick: () => goPrevious().then(scrollToTop), attrs: { 'aria-keyshortcuts': 'PageUp' } });
  const nextButton = button('Next', { iconName: 'chevronRight', onClick: () => goNext().then(scrollToTop), attrs: { 'aria-keyshortcuts': 'PageDown' } });
  nextButton.classList.add('btn-icon-right');

  append(root,
    h('div', { class: 'view-header' },
      h('div', { class: 'view-heading' },
        h('h1', { class: 'view-title', id: 'view-title', text: titleText }),
        subtitle),
      toolbarActions),
    h('div', { class: 'search-row' },
      h('label', { class: 'search-field', for: 'package-search' },
        icon('search', { size: 16 }),
        h('span', { class: 'sr-only', text: 'Search package names in this list' }),
        searchInput),
      h('label', { class: 'inline-check', for: 'search-descriptions' }, inDescriptionsBox, h('span', { text: 'Descriptions too' })),
      h('label', { class: 'inline-field', for: 'package-sort' }, h('span', { text: 'Sort by' }), sortSelect),
      orderButton,
      h('label', { class: 'inline-field', for: 'package-letter' }, h('span', { text: 'Go to letter' }), letterSelect),
      h('span', { class: 'hint', id: 'search-hint', text: 'Words of the name (or the description). Press / to search, Esc to clear, ↑ ↓ to move, Space to mark, Enter for details.' })),
    tableWrap,
    h('div', { class: 'pager' }, prevButton,
      h('div', { class: 'pager-middle' }, pagerInfo,
        h('label', { class: 'inline-field', for: 'package-page-number' }, h('span', { text: 'Page' }), pageInput, pageCount)),
      nextButton));

  const runSearch = debounce(() => startSearch(searchInput.value.trim()), SEARCH_DELAY_MS);
  searchInput.addEventListener('input', runSearch);
  searchInput.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && (searchInput.value || view.search)) {
      event.preventDefault();
      clearSearch();
    } else if (event.key === 'ArrowDown' || event.key === 'Enter') {
      event.preventDefault();
      runSearch.cancel();
      const wanted = searchInput.value.trim();
      if (wanted !== view.search) startSearch(wanted).then(() => focusRow(0));
      else focusRow(0);
    }
  });

  function clearSearch() {
    searchInput.value = '';
    runSearch.cancel();
    startSearch('');
  }

  inDescriptionsBox.addEventListener('change', () => {
    view.inDescriptions = inDescriptionsBox.checked;
    if (view.search) loadAt(0);
  });
  sortSelect.addEventListener('change', () => {
    view.sort = sortSelect.value;
    letterSelect.disabled = view.sort !== 'name';
    loadAt(0);
  });
  orderButton.addEventListener('click', () => {
    view.descending = !view.descending;
    orderButton.setAttribute('aria-pressed', String(view.descending));
    orderButton.querySelector('span').textContent = view.descending ? 'Descending' : 'Ascending';
    loadAt(0);
  });
  letterSelect.addEventListener('change', () => {
    const letter = letterSelect.value;
    if (!letter) return;
    loadAt(0, letter === '0-9' ? '0' : letter);
  });
  pageInput.addEventListener('change', () => {
    const pages = Math.max(1, Math.ceil(view.total / PAGE_SIZE));
    const wanted = Math.min(pages, Math.max(1, Math.round(Number(pageInput.value)) || 1));
    loadAt((wanted - 1) * PAGE_SIZE);
  });

  function scrollToTop() {
    const main = root.closest('.main');
    if (main && tableWrap.getBoundingClientRect().top < main.getBoundingClientRect().top) {
      tableWrap.scrollIntoView({ block: 'start' });
    }
  }

  function sectionDescription(name) {
    const section = state.sections.find((item) => item.name === name);
    return section && section.description ? section.description : '';
  }

  function renderToolbar() {
    const actions = [];
    const upgradable = mainListCount('upgradable');
    if ((list.name === 'upgradable' || list.name === 'available') && list.kind === 'main' && upgradable > 0) {
      const btn = button('Mark all upgradable', { iconName: 'arrowUpCircle', onClick: () => withBusy(btn, markAllUpgradable) });
      actions.push(btn);
    }
    if (list.kind === 'main' && list.name === 'downloaded' && isOriginalComputer() && mainListCount('downloaded') > 0) {
      const btn = button('Mark all for installation', { iconName: 'listCheck', onClick: () => withBusy(btn, markAllDownloaded) });
      actions.push(btn);
    }
    if (list.kind === 'main' && list.name === 'marked-to-download') {
      const count = mainListCount('marked-to-download');
      actions.push(button('Clear list', { iconName: 'x', disabled: count === 0, onClick: () => clearMarked('to-download') }));
      actions.push(button('Review and download…', { iconName: 'download', variant: 'primary', disabled: count === 0, onClick: () => reviewDownload({ marked: true }) }));
    }
    if (list.kind === 'main' && list.name === 'marked-to-install') {
      const count = mainListCount('marked-to-install');
      actions.push(button('Clear list', { iconName: 'x', disabled: count === 0, onClick: () => clearMarked('to-install') }));
      if (isOriginalComputer()) {
        actions.push(button('Review and install…', { iconName: 'box', variant: 'primary', disabled: count === 0, onClick: () => reviewInstall({ marked: true }) }));
      }
    }
    replaceChildren(toolbarActions, actions);
  }

  function currentPage() {
    return view.page;
  }

  const numberFormat = new Intl.NumberFormat();

  function renderSubtitle() {
    if (view.search) {
      const where = view.inDescriptions ? 'names or descriptions' : 'names';
      subtitle.textContent = `${plural(view.total, 'package')} with “${view.search}” in their ${where}`;
    } else {
      subtitle.textContent = plural(view.total, 'package').replace(/^\d+/, numberFormat.format(view.total));
    }
  }

  function renderPager() {
    const page = currentPage();
    const start = view.offset;
    const pages = Math.max(1, Math.ceil(view.total / PAGE_SIZE));
    prevButton.disabled = view.loading || start === 0;
    nextButton.disabled = view.loading || start + page.length >= view.total;
    pageInput.max = String(pages);
    pageInput.value = String(Math.floor(start / PAGE_SIZE) + 1);
    pageInput.disabled = view.loading || pages <= 1;
    pageCount.textContent = `of ${numberFormat.format(pages)}`;
    if (view.loading && page.length === 0) pagerInfo.textContent = 'Loading…';
    else if (page.length === 0) pagerInfo.textContent = '';
    else pagerInfo.textContent = `${numberFormat.format(start + 1)}–${numberFormat.format(start + page.length)} of ${numberFormat.format(view.total)}`;
  }

  function emptyState() {
    if (view.error) {
      return h('div', { class: 'empty-state', role: 'alert' },
        icon('alert', { size: 32 }),
        h('p', { text: view.error }),
        button('Try again', { iconName: 'refresh', onClick: () => reload() }));
    }
    if (view.search) {
      return h('div', { class: 'empty-state' }, icon('search', { size: 32 }),
        h('p', { text: `No package in this list has “${view.search}” in its ${view.inDescriptions ? 'name or description' : 'name'}.` }),
        button('Clear the search', { iconName: 'x', onClick: () => clearSearch() }));
    }
    if (isRunning('scan')) {
      return h('div', { class: 'empty-state' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }),
        h('p', { text: 'The repositories are being scanned. The list fills in when the scan ends.' }));
    }
    if (list.kind === 'main' && list.name === 'available' && mainListCount('available') === 0) {
      const btn = button('Update lists', { iconName: 'globe', variant: 'primary', onClick: () => withBusy(btn, () => startRepositoryDownload()) });
      return h('div', { class: 'empty-state' }, icon('layers', { size: 32 }),
        h('p', { text: 'This project has no package lists yet. Download them on a computer with internet access.' }), btn);
    }
    const texts = {
      'marked-to-download': 'No package is marked for download. Tick the box of a package in any list to mark it.',
      'marked-to-install': 'No package is marked for installation. Downloaded packages can be marked on the original computer.',
      upgradable: 'Every installed package is up to date with the package lists.',
      downloaded: 'No package has been downloaded into this project yet.',
      installed: 'The project knows of no installed package.',
    };
    return h('div', { class: 'empty-state' }, icon('box', { size: 32 }),
      h('p', { text: texts[list.name] || 'This list is empty.' }));
  }

  function renderTable() {
    const page = currentPage();
    if (page.length === 0) {
      replaceChildren(tableWrap, view.loading ? h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { text: 'Loading packages…' })) : emptyState());
      // The search box controls the table only while there is one.
      searchInput.removeAttribute('aria-controls');
      renderPager();
      return;
    }
    const markable = page.filter((pkg) => markTypeFor(pkg));
    const allMarked = markable.length > 0 && markable.every((pkg) => pkg.marked);
    const someMarked = markable.some((pkg) => pkg.marked);
    const headerBox = h('input', {
      type: 'checkbox',
      class: 'checkbox',
      'aria-label': allMarked ? 'Unmark every package on this page' : 'Mark every package on this page',
      checked: allMarked,
      indeterminate: someMarked && !allMarked,
      disabled: markable.length === 0,
      onChange: (event) => markPage(!allMarked, event.target),
    });
    const rows = page.map((pkg, index) => row(pkg, index));
    const table = h('table', { class: 'table packages-table', id: 'package-table', 'aria-labelledby': 'view-title', 'aria-describedby': 'list-subtitle' },
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col', class: 'cell-check' }, headerBox),
        h('th', { scope: 'col', text: 'Name' }),
        h('th', { scope: 'col', class: 'col-wide', text: 'Version' }),
        h('th', { scope: 'col', class: 'col-wide', text: 'Installed' }),
        h('th', { scope: 'col', text: 'Status' }),
        h('th', { scope: 'col', class: 'col-wide', text: 'Section' }),
        h('th', { scope: 'col', class: 'num', text: 'Size' }),
        h('th', { scope: 'col', class: 'cell-description col-wide', text: 'Description' }))),
      h('tbody', { onKeydown: onTableKey }, rows));
    replaceChildren(tableWrap, h('div', { class: 'table-scroll', tabindex: '0', role: 'region', 'aria-label': 'Package table' }, table));
    searchInput.setAttribute('aria-controls', 'package-table');
    renderPager();
  }

  function installedVersionOf(pkg) {
    if (list.kind === 'main' && list.name === 'installed') return pkg.version;
    if (pkg.status === 'Installed') return pkg.version;
    return state.installedVersions.get(pkg.name) || '';
  }

  function row(pkg, index) {
    const type = markTypeFor(pkg);
    const checkbox = h('input', {
      type: 'checkbox',
      class: 'checkbox',
      checked: Boolean(pkg.marked),
      disabled: !type,
      'aria-label': markLabel(pkg),
      tabindex: '-1',
      onChange: async (event) => {
        const wanted = event.target.checked;
        event.target.disabled = true;
        try {
          await setMarked(pkg, wanted);
        } catch (error) {
          event.target.checked = !wanted;
          showError(error);
        } finally {
          event.target.disabled = !markTypeFor(pkg);
          renderHeaderCheckbox();
        }
      },
    });
    const nameButton = h('button', {
      type: 'button',
      class: 'link-button pkg-name',
      tabindex: '-1',
      title: `Details and dependencies of ${pkg.name}`,
      onClick: () => openDetails(pkg, index),
      text: pkg.name,
    });
    const installed = installedVersionOf(pkg);
    const tr = h('tr', {
      tabindex: index === view.focusRow ? '0' : '-1',
      dataset: { index: String(index) },
      class: pkg.marked ? 'is-marked' : '',
      'aria-selected': pkg.marked ? 'true' : 'false',
      onFocus: () => { view.focusRow = index; updateRovingTabindex(); },
      onDblclick: (event) => { if (event.target.tagName !== 'INPUT') openDetails(pkg, index); },
    },
    h('td', { class: 'cell-check' }, checkbox),
    // On a phone the name cell carries the version and the summary, their columns hidden.
    h('td', { class: 'cell-name' }, nameButton,
      h('span', { class: 'narrow-only cell-name-extra' },
        h('span', { class: 'cell-name-version', text: pkg.version || '' }),
        h('span', { class: 'cell-name-summary', text: firstLine(pkg.description) }))),
    h('td', { class: 'cell-version col-wide', text: pkg.version || '' }),
    h('td', { class: `cell-version col-wide${installed && installed !== pkg.version ? ' is-different' : ''}`, text: installed || '—' }),
    h('td', { class: 'cell-status' }, statusBadge(pkg.status)),
    h('td', { class: 'cell-section col-wide', text: pkg.section || '' }),
    h('td', { class: 'cell-size num', text: formatSize(pkg.size_bytes ?? pkg.size) }),
    h('td', { class: 'cell-description col-wide', title: pkg.description || '' }, h('span', { class: 'clamp', text: firstLine(pkg.description) })));
    return tr;
  }

  function firstLine(text) {
    return String(text || '').split('\n')[0];
  }

  function renderHeaderCheckbox() {
    const page = currentPage();
    const markable = page.filter((pkg) => markTypeFor(pkg));
    const box = tableWrap.querySelector('thead input[type=checkbox]');
    if (!box) return;
    const allMarked = markable.length > 0 && markable.every((pkg) => pkg.marked);
    const someMarked = markable.some((pkg) => pkg.marked);
    box.checked = allMarked;
    box.indeterminate = someMarked && !allMarked;
    box.setAttribute('aria-label', allMarked ? 'Unmark every package on this page' : 'Mark every package on this page');
    tableWrap.querySelectorAll('tbody tr').forEach((tr, i) => {
      const pkg = page[i];
      if (!pkg) return;
      tr.classList.toggle('is-marked', Boolean(pkg.marked));
      tr.setAttribute('aria-selected', pkg.marked ? 'true' : 'false');
      const cb = tr.querySelector('input[type=checkbox]');
      if (cb) cb.checked = Boolean(pkg.marked);
    });
  }

  async function markPage(marked, box) {
    const page = currentPage();
    const targets = page.filter((pkg) => markTypeFor(pkg) && Boolean(pkg.marked) !== marked);
    box.disabled = true;
    try {
      if (marked) {
        // One request per list: mark-package takes several names at once.
        for (const type of ['to-download', 'to-install']) {
          const names = targets.filter((pkg) => markTypeFor(pkg) === type).map((pkg) => pkg.name);
          if (names.length) await api.mark(type, names);
        }
        for (const pkg of targets) pkg.marked = true;
      } else {
        for (const pkg of targets) {
          await api.unmark(markTypeFor(pkg), pkg.name);
          pkg.marked = false;
        }
      }
    } catch (error) {
      showError(error);
    } finally {
      box.disabled = false;
      emit('marks-changed', {});
      renderHeaderCheckbox();
    }
  }

  function openDetails(pkg, index) {
    view.focusRow = index;
    packageDialog(pkg, { onMarkChange: () => renderHeaderCheckbox() });
  }

  function rowsEls() {
    return [...tableWrap.querySelectorAll('tbody tr')];
  }

  function updateRovingTabindex() {
    rowsEls().forEach((tr, i) => tr.setAttribute('tabindex', i === view.focusRow ? '0' : '-1'));
  }

  function focusRow(index) {
    const rows = rowsEls();
    if (!rows.length) return;
    const clamped = Math.max(0, Math.min(rows.length - 1, index));
    view.focusRow = clamped;
    updateRovingTabindex();
    rows[clamped].focus();
    rows[clamped].scrollIntoView({ block: 'nearest' });
  }

  function onTableKey(event) {
    const tr = event.target.closest('tr');
    if (!tr) return;
    const index = Number(tr.dataset.index);
    const page = currentPage();
    const pkg = page[index];
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        if (index === page.length - 1 && !nextButton.disabled) goNext().then(() => focusRow(0));
        else focusRow(index + 1);
        break;
      case 'ArrowUp':
        event.preventDefault();
        if (index === 0 && !prevButton.disabled) goPrevious().then(() => focusRow(currentPage().length - 1));
        else if (index === 0) searchInput.focus();
        else focusRow(index - 1);
        break;
      case 'Home':
        event.preventDefault();
        focusRow(0);
        break;
      case 'End':
        event.preventDefault();
        focusRow(page.length - 1);
        break;
      case 'PageDown':
      case 'ArrowRight':
        event.preventDefault();
        if (!nextButton.disabled) goNext().then(() => focusRow(0));
        break;
      case 'PageUp':
      case 'ArrowLeft':
        event.preventDefault();
        if (!prevButton.disabled) goPrevious().then(() => focusRow(0));
        break;
      case ' ':
      case 'Spacebar': {
        event.preventDefault();
        const box = tr.querySelector('input[type=checkbox]');
        if (box && !box.disabled) box.click();
        break;
      }
      case 'Enter':
        event.preventDefault();
        if (pkg) openDetails(pkg, index);
        break;
      case 'Escape':
        if (view.search) {
          event.preventDefault();
          clearSearch();
          searchInput.focus();
        }
        break;
      default:
        break;
    }
  }

  // Loading ----------------------------------------------------------------------------------

  async function loadAt(offset, letter = '') {
    const sequence = ++view.sequence;
    // What a reload asks again: the page last asked for, which may not have arrived yet.
    view.request = { offset, letter };
    view.loading = true;
    view.error = '';
    view.focusRow = 0;
    renderPager();
    if (!view.page.length) renderTable();
    try {
      const answer = await api.getPackagePage(list, {
        search: view.search,
        inDescriptions: view.inDescriptions,
        sort: view.sort,
        descending: view.descending,
        offset,
        count: PAGE_SIZE,
        letter,
      });
      if (sequence !== view.sequence) return;
      view.page = answer.packages;
      view.total = answer.total;
      // A letter lands anywhere in its page: the pages stay aligned to the page size.
      view.offset = answer.offset;
      if (letter) {
        const aligned = Math.floor(answer.offset / PAGE_SIZE) * PAGE_SIZE;
        if (aligned !== answer.offset) {
          view.loading = false;
          return loadAt(aligned).then(() => focusByName(answer.packages[0] && answer.packages[0].name));
        }
      }
    } catch (error) {
      if (sequence !== view.sequence) return;
      view.page = [];
      view.error = messageOf(error);
    } finally {
      if (sequence === view.sequence) {
        view.loading = false;
        letterSelect.value = '';
        renderSubtitle();
        renderTable();
      }
    }
    return undefined;
  }

  function focusByName(name) {
    const index = view.page.findIndex((pkg) => pkg.name === name);
    if (index >= 0) focusRow(index);
  }

  function reload() {
    return view.request ? loadAt(view.request.offset, view.request.letter) : loadAt(view.offset);
  }

  async function startSearch(text, force = false) {
    if (text === view.search && !force) return;
    view.search = text;
    await loadAt(0);
  }

  async function goNext() {
    if (view.loading || view.offset + view.page.length >= view.total) return;
    await loadAt(view.offset + PAGE_SIZE);
  }

  async function goPrevious() {
    if (view.loading || view.offset === 0) return;
    await loadAt(Math.max(0, view.offset - PAGE_SIZE));
  }

  // The page keeps "/" for the search box while this view is shown.
  const onGlobalKey = (event) => {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    const typing = target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT' || target.isContentEditable);
    if (event.key === '/' && !typing && !document.querySelector('dialog[open]')) {
      event.preventDefault();
      searchInput.focus();
      searchInput.select();
    }
  };
  document.addEventListener('keydown', onGlobalKey);
  cleanups.push(() => document.removeEventListener('keydown', onGlobalKey));

  // Counts and statuses change with marks and jobs: redraw what depends on them.
  cleanups.push(on('counts', () => {
    renderToolbar();
    // The marked lists change with every mark: their pages are read again.
    if (list.kind === 'main' && (list.name === 'marked-to-download' || list.name === 'marked-to-install')) reload();
  }));
  cleanups.push(on('data-changed', () => reload()));
  // The Installed column fills in once the installed versions have been read.
  cleanups.push(on('installed-versions', () => {
    if (view.loading || !view.page.length) return;
    const focused = tableWrap.contains(document.activeElement) && document.activeElement.closest('tbody tr');
    renderTable();
    if (focused) focusRow(view.focusRow);
  }));
  // A package a running job has just fetched changes its status on this page at once.
  const reloadSoon = debounce(() => reload(), 300);
  cleanups.push(() => reloadSoon.cancel());
  cleanups.push(on('package-state', ({ name }) => {
    if (view.page.some((pkg) => pkg.name === name)) reloadSoon();
  }));
  cleanups.push(on('marks-changed', () => {
    if (list.kind === 'main' && (list.name === 'marked-to-download' || list.name === 'marked-to-install')) return;
    renderHeaderCheckbox();
  }));
  cleanups.push(on('flags', ({ flag }) => {
    if (flag === 'repository_scanning' && currentPage().length === 0) renderTable();
  }));

  renderToolbar();
  loadAt(0);

  return {
    destroy() {
      view.sequence += 1;
      runSearch.cancel();
      for (const cleanup of cleanups) cleanup();
    },
    focusSearch() {
      searchInput.focus();
    },
  };
}

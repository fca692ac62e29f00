// The package table: one list (a main list or a section) paged through the server's current
// query, with search as you type, marking checkboxes and keyboard navigation.
//
// The server keeps one cursor per list and moves it with every page it sends, so pages already
// seen are kept here: "previous" shows a kept page, "next" shows a kept page or asks the
// server for the one after the furthest page fetched, where its cursor stands.
import { h, icon, button, debounce, replaceChildren, plural, withBusy, append } from '../dom.js';
import { api } from '../api.js';
import { state, on, emit, mainListCount, isOriginalComputer } from '../store.js';
import { isRunning } from '../jobs.js';
import {
  statusBadge, markTypeFor, markLabel, setMarked, packageDialog, reviewDownload, reviewInstall,
  clearMarked, markAllUpgradable, markAllDownloaded, startRepositoryDownload,
} from '../actions.js';
import { showError, messageOf } from '../ui.js';

const SEARCH_DELAY_MS = 250;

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
    pages: [],
    pageIndex: 0,
    exhausted: false,
    search: '',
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
    placeholder: 'Search names in this list…',
    autocomplete: 'off',
    spellcheck: 'false',
    'aria-describedby': 'search-hint',
    'aria-controls': 'package-table',
  });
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
      h('span', { class: 'hint', id: 'search-hint', text: 'Type the beginning of a name. Press / to search, ↑ ↓ to move, Space to mark, Enter for details.' })),
    tableWrap,
    h('div', { class: 'pager' }, prevButton, pagerInfo, nextButton));

  const runSearch = debounce(() => startSearch(searchInput.value.trim()), SEARCH_DELAY_MS);
  searchInput.addEventListener('input', runSearch);
  searchInput.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && searchInput.value) {
      event.preventDefault();
      searchInput.value = '';
      runSearch.cancel();
      startSearch('');
    } else if (event.key === 'ArrowDown' || event.key === 'Enter') {
      event.preventDefault();
      runSearch.cancel();
      const wanted = searchInput.value.trim();
      if (wanted !== view.search) startSearch(wanted).then(() => focusRow(0));
      else focusRow(0);
    }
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

  function totalCount() {
    if (view.search) return null;
    if (list.kind === 'section') {
      const section = state.sections.find((item) => item.name === list.name);
      return section ? Number(section.count) || 0 : null;
    }
    return mainListCount(list.name);
  }

  function currentPage() {
    return view.pages[view.pageIndex] || [];
  }

  function firstPosition() {
    let position = 0;
    for (let i = 0; i < view.pageIndex; i += 1) position += view.pages[i].length;
    return position;
  }

  function renderSubtitle() {
    const total = totalCount();
    if (view.search) subtitle.textContent = `Names beginning with “${view.search}”`;
    else if (total !== null) subtitle.textContent = plural(total, 'package');
    else subtitle.textContent = '';
  }

  function renderPager() {
    const page = currentPage();
    const start = firstPosition();
    const total = totalCount();
    prevButton.disabled = view.loading || view.pageIndex === 0;
    const hasKeptNext = view.pageIndex < view.pages.length - 1;
    nextButton.disabled = view.loading || (!hasKeptNext && (view.exhausted || page.length === 0));
    if (view.loading && page.length === 0) pagerInfo.textContent = 'Loading…';
    else if (page.length === 0) pagerInfo.textContent = '';
    else {
      const range = `${start + 1}–${start + page.length}`;
      pagerInfo.textContent = total !== null && total > 0 ? `${range} of ${total}` : range;
    }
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
        h('p', { text: `No package in this list has a name beginning with “${view.search}”.` }));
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
        h('th', { scope: 'col', text: 'Version' }),
        h('th', { scope: 'col', text: 'Installed' }),
        h('th', { scope: 'col', text: 'Status' }),
        h('th', { scope: 'col', text: 'Section' }),
        h('th', { scope: 'col', class: 'num', text: 'Size' }),
        h('th', { scope: 'col', class: 'cell-description', text: 'Description' }))),
      h('tbody', { onKeydown: onTableKey }, rows));
    replaceChildren(tableWrap, h('div', { class: 'table-scroll' }, table));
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
    h('td', { class: 'cell-name' }, nameButton),
    h('td', { class: 'cell-version', text: pkg.version || '' }),
    h('td', { class: `cell-version${installed && installed !== pkg.version ? ' is-different' : ''}`, text: installed || '—' }),
    h('td', { class: 'cell-status' }, statusBadge(pkg.status)),
    h('td', { class: 'cell-section', text: pkg.section || '' }),
    h('td', { class: 'cell-size num', text: pkg.size || '' }),
    h('td', { class: 'cell-description', title: pkg.description || '' }, h('span', { class: 'clamp', text: firstLine(pkg.description) })));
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
      default:
        break;
    }
  }

  // Loading ----------------------------------------------------------------------------------

  async function loadFirst(task) {
    const sequence = ++view.sequence;
    view.loading = true;
    view.error = '';
    view.pages = [];
    view.pageIndex = 0;
    view.exhausted = false;
    view.focusRow = 0;
    renderTable();
    try {
      const page = await task();
      if (sequence !== view.sequence) return;
      view.pages = [page];
      view.exhausted = page.length < 21;
    } catch (error) {
      if (sequence !== view.sequence) return;
      view.error = messageOf(error);
    } finally {
      if (sequence === view.sequence) {
        view.loading = false;
        renderSubtitle();
        renderTable();
      }
    }
  }

  function reload() {
    return view.search ? startSearch(view.search, true) : loadFirst(() => api.openList(list));
  }

  async function startSearch(text, force = false) {
    if (text === view.search && !force && view.pages.length) return;
    view.search = text;
    if (!text) return loadFirst(() => api.openList(list));
    // The search runs over the server's current query, which must be this list.
    return loadFirst(() => api.searchList(list, text));
  }

  async function goNext() {
    if (view.pageIndex < view.pages.length - 1) {
      view.pageIndex += 1;
      view.focusRow = 0;
      renderTable();
      return;
    }
    if (view.exhausted || view.loading) return;
    const sequence = view.sequence;
    view.loading = true;
    renderPager();
    try {
      let page = await api.nextPage();
      if (sequence !== view.sequence) return;
      if (view.search) {
        // Matching names stand together in name order; the first other name ends the matches.
        const matching = page.filter((pkg) => pkg.name.startsWith(view.search));
        if (matching.length < page.length) view.exhausted = true;
        page = matching;
      }
      if (page.length === 0) {
        view.exhausted = true;
      } else {
        if (page.length < 21) view.exhausted = true;
        view.pages.push(page);
        view.pageIndex = view.pages.length - 1;
        view.focusRow = 0;
      }
    } catch (error) {
      if (sequence === view.sequence) showError(error);
    } finally {
      if (sequence === view.sequence) {
        view.loading = false;
        renderTable();
      }
    }
  }

  async function goPrevious() {
    if (view.pageIndex === 0) return;
    view.pageIndex -= 1;
    view.focusRow = 0;
    renderTable();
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
  cleanups.push(on('counts', () => { renderToolbar(); renderSubtitle(); renderPager(); }));
  cleanups.push(on('data-changed', () => reload()));
  cleanups.push(on('marks-changed', () => {
    if (list.kind === 'main' && (list.name === 'marked-to-download' || list.name === 'marked-to-install')) return;
    renderHeaderCheckbox();
  }));
  cleanups.push(on('flags', ({ flag }) => {
    if (flag === 'repository_scanning' && currentPage().length === 0) renderTable();
  }));

  renderToolbar();
  renderSubtitle();
  loadFirst(() => api.openList(list));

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

// Starts the page: the frame (header, banners, sidebar, task strip), the routes between the
// views, the event channel with its polling fallback, and the dialogs of the header.
import { h, icon, button, replaceChildren, safeHttpUrl, debounce, plural, append } from './dom.js';
import { api, EventChannel, onReachabilityChange } from './api.js';
import { state, on, emit, mainListCount, isOriginalComputer } from './store.js';
import { attachChannel, pollNow, schedulePoll, dismissFinished } from './jobs.js';
import { mountActivity } from './activity.js';
import { loadProjectState } from './session.js';
import { openDialog, showError, messageOf } from './ui.js';
import { reviewDownload, reviewInstall, clearMarked } from './actions.js';
import { renderPackagesView, MAIN_LIST_TITLES } from './views/packages.js';
import { renderProjectsView } from './views/projects.js';
import { renderRepositoriesView } from './views/repositories.js';
import { renderSystemView } from './views/system.js';
import { renderCleanupView } from './views/cleanup.js';
import { renderSettingsView } from './views/settings.js';

const MAIN_LIST_ICONS = {
  available: 'layers',
  installed: 'hardDrive',
  upgradable: 'arrowUpCircle',
  downloaded: 'download',
  'marked-to-download': 'listCheck',
  'marked-to-install': 'box',
};

const MANAGE_LINKS = [
  { route: '#/repositories', label: 'Repositories', iconName: 'globe', needsProject: true },
  { route: '#/install', label: 'Install and update', iconName: 'box', needsProject: true },
  { route: '#/cleanup', label: 'Cleanup', iconName: 'broom', needsProject: true },
  { route: '#/projects', label: 'Projects', iconName: 'folder', needsProject: false },
  { route: '#/settings', label: 'Settings', iconName: 'sliders', needsProject: false },
];

const els = {};
let currentView = null;
let currentRouteKey = '';
let booted = false;

function navigate(hash) {
  if (location.hash === hash) renderRoute(true);
  else location.hash = hash;
}

function parseRoute() {
  const hash = location.hash || '';
  const [, first = '', ...rest] = hash.split('/');
  const arg = rest.length ? decodeURIComponent(rest.join('/')) : '';
  switch (first) {
    case 'projects': return { key: 'projects', needsProject: false };
    case 'settings': return { key: 'settings', needsProject: false };
    case 'repositories': return { key: 'repositories', needsProject: true };
    case 'install': return { key: 'install', needsProject: true };
    case 'cleanup': return { key: 'cleanup', needsProject: true };
    case 'list':
      if (MAIN_LIST_TITLES[arg]) return { key: `list:${arg}`, needsProject: true, list: { kind: 'main', name: arg } };
      break;
    case 'section':
      if (arg) return { key: `section:${arg}`, needsProject: true, list: { kind: 'section', name: arg } };
      break;
    default:
      break;
  }
  return null;
}

function renderRoute(force = false) {
  let route = parseRoute();
  if (!route) {
    const fallback = state.project ? '#/list/available' : '#/projects';
    if (location.hash !== fallback) {
      history.replaceState(null, '', fallback);
    }
    route = parseRoute();
  }
  const key = `${route.key}|${state.project ? state.project.name : ''}`;
  if (!force && key === currentRouteKey && currentView) return;
  const moved = currentRouteKey !== '' && key !== currentRouteKey;
  currentRouteKey = key;
  if (currentView && currentView.destroy) currentView.destroy();
  currentView = null;
  const root = h('div', { class: 'view-inner' });
  replaceChildren(els.view, root);
  if (route.needsProject && !state.project) {
    root.append(noProjectState());
  } else if (route.list) {
    currentView = renderPackagesView(root, route.list);
  } else if (route.key === 'projects') {
    currentView = renderProjectsView(root, { navigate });
  } else if (route.key === 'repositories') {
    currentView = renderRepositoriesView(root);
  } else if (route.key === 'install') {
    currentView = renderSystemView(root);
  } else if (route.key === 'cleanup') {
    currentView = renderCleanupView(root);
  } else if (route.key === 'settings') {
    currentView = renderSettingsView(root);
  }
  renderSidebar();
  closeSidebarOnSmallScreens();
  const title = root.querySelector('h1');
  document.title = title ? `${title.textContent} · VexoGet` : 'VexoGet';
  // After a move to another view, screen readers start at its heading.
  if (title && moved && !document.querySelector('dialog[open]')) {
    title.setAttribute('tabindex', '-1');
    title.focus({ preventScroll: true });
  }
}

function noProjectState() {
  return h('div', { class: 'empty-state empty-state-large' },
    icon('folder', { size: 40 }),
    h('h1', { class: 'view-title', text: 'No project is open' }),
    h('p', { text: 'Open or create a project to browse its packages.' }),
    button('Go to projects', { iconName: 'folderOpen', variant: 'primary', onClick: () => navigate('#/projects') }));
}

// Header and banners -------------------------------------------------------------------------

function renderTopbarProject() {
  const project = state.project;
  if (!project) {
    replaceChildren(els.topbarProject, h('span', { class: 'muted', text: 'No project open' }));
    return;
  }
  const detail = [project.distribution, project.release, String(project.architecture || '').replace(/^binary-/, '')]
    .filter(Boolean).join(' · ');
  replaceChildren(els.topbarProject,
    h('a', { class: 'project-chip', href: '#/projects', title: 'Switch project' },
      icon('folder', { size: 16 }),
      h('span', { class: 'project-chip-name', text: project.name }),
      detail ? h('span', { class: 'project-chip-detail', text: detail }) : null));
}

function renderConnection() {
  let text;
  let kind;
  if (state.quit) { text = 'Stopped'; kind = 'offline'; }
  else if (!state.reachable) { text = 'Offline'; kind = 'offline'; }
  else if (state.socket === 'open') { text = 'Live'; kind = 'live'; }
  else { text = 'Polling'; kind = 'polling'; }
  const title = kind === 'live' ? 'Progress arrives live from VexoGet'
    : kind === 'polling' ? 'The live channel is reconnecting; progress is read every few seconds meanwhile'
      : 'VexoGet cannot be reached';
  replaceChildren(els.connection,
    h('span', { class: `connection-dot is-${kind}`, 'aria-hidden': 'true' }),
    h('span', { class: 'connection-text', text }));
  els.connection.title = title;
  els.connection.setAttribute('aria-label', `Connection: ${text}. ${title}`);
}

function renderBanners() {
  const banners = [];
  if (state.quit) {
    banners.push(banner('offline', 'plug', 'VexoGet has stopped.', 'Start it again; this page reconnects by itself.'));
  } else if (!state.reachable) {
    banners.push(banner('offline', 'plug', `VexoGet is not answering at ${location.host}.`, 'It may have stopped or be restarting. This page keeps trying and picks up where it was.'));
  }
  if (state.project && state.environment) {
    if (isOriginalComputer()) {
      banners.push(banner('original', 'monitor', `This is the original computer of project ${state.project.name}.`, 'You can install the downloaded packages and update the system here.'));
    } else {
      banners.push(banner('elsewhere', 'globe', `This is not the original computer of project ${state.project.name}.`, 'Update lists and download packages here, then carry the VexoGet folder back to that computer to install them.'));
    }
  }
  replaceChildren(els.banners, banners);
}

function banner(kind, iconName, strong, text) {
  return h('div', { class: `banner banner-${kind}`, role: kind === 'offline' ? 'alert' : 'status' },
    icon(iconName, { size: 18 }),
    h('p', {}, h('strong', { text: strong }), ' ', h('span', { text })));
}

// Sidebar ------------------------------------------------------------------------------------

function navLink({ href, label, iconName, count, current, title }) {
  return h('li', {},
    h('a', { class: `nav-link${current ? ' is-current' : ''}`, href, 'aria-current': current ? 'page' : undefined, title },
      icon(iconName, { size: 17 }),
      h('span', { class: 'nav-label', text: label }),
      count !== undefined && count !== null ? h('span', { class: 'nav-count', text: String(count), 'aria-label': plural(Number(count) || 0, 'package') }) : null));
}

function renderSidebar() {
  const hash = location.hash;
  const groups = [];
  if (state.project) {
    const lists = state.mainLists.length ? state.mainLists : Object.keys(MAIN_LIST_TITLES).map((name) => ({ name, description: MAIN_LIST_TITLES[name], count: null }));
    groups.push(h('div', { class: 'nav-group' },
      h('h2', { class: 'nav-heading', id: 'nav-lists', text: 'Lists' }),
      h('ul', { class: 'nav-list', 'aria-labelledby': 'nav-lists' },
        lists.map((list) => navLink({
          href: `#/list/${list.name}`,
          label: list.description || MAIN_LIST_TITLES[list.name] || list.name,
          iconName: MAIN_LIST_ICONS[list.name] || 'box',
          count: list.count,
          current: hash === `#/list/${list.name}`,
        })))));
  }
  groups.push(h('div', { class: 'nav-group' },
    h('h2', { class: 'nav-heading', id: 'nav-manage', text: state.project ? 'Manage' : 'Start' }),
    h('ul', { class: 'nav-list', 'aria-labelledby': 'nav-manage' },
      MANAGE_LINKS.filter((link) => state.project || !link.needsProject).map((link) => navLink({
        href: link.route,
        label: link.label,
        iconName: link.iconName,
        current: hash === link.route,
      })))));
  if (state.project) {
    // The section table names keywords that this project's repositories may not use at all.
    const sections = state.sections.filter((section) => Number(section.count) > 0);
    if (sections.length) {
      groups.push(h('div', { class: 'nav-group nav-group-sections' },
        h('h2', { class: 'nav-heading', id: 'nav-sections', text: 'Sections' }),
        h('ul', { class: 'nav-list nav-list-sections', 'aria-labelledby': 'nav-sections' },
          sections.map((section) => navLink({
            href: `#/section/${encodeURIComponent(section.name)}`,
            label: section.description || section.name,
            title: section.description && section.description !== section.name ? `${section.description} (${section.name})` : undefined,
            iconName: 'tag',
            count: section.count,
            current: hash === `#/section/${encodeURIComponent(section.name)}`,
          })))));
    }
  }
  const scroll = els.sidebar.scrollTop;
  replaceChildren(els.sidebar, groups, selectionSummary());
  els.sidebar.scrollTop = scroll;
}

// The marked lists stay in view wherever one browses, with their next step one click away.
function selectionSummary() {
  if (!state.project) return null;
  const toDownload = mainListCount('marked-to-download');
  const toInstall = mainListCount('marked-to-install');
  if (!toDownload && !toInstall) return null;
  const parts = [];
  if (toDownload) {
    parts.push(h('div', { class: 'selection-item' },
      h('p', { class: 'selection-text' }, h('strong', { text: String(toDownload) }), h('span', { text: ` marked for download` })),
      h('div', { class: 'selection-actions' },
        button('Download…', { iconName: 'download', variant: 'primary', onClick: () => reviewDownload({ marked: true }) }),
        button('Clear the download list', { iconName: 'x', iconOnly: true, variant: 'ghost', onClick: () => clearMarked('to-download') }))));
  }
  if (toInstall) {
    parts.push(h('div', { class: 'selection-item' },
      h('p', { class: 'selection-text' }, h('strong', { text: String(toInstall) }), h('span', { text: ` marked for installation` })),
      h('div', { class: 'selection-actions' },
        isOriginalComputer() ? button('Install…', { iconName: 'box', variant: 'primary', onClick: () => reviewInstall({ marked: true }) }) : null,
        button('Clear the installation list', { iconName: 'x', iconOnly: true, variant: 'ghost', onClick: () => clearMarked('to-install') }))));
  }
  return h('section', { class: 'selection', 'aria-label': 'Marked packages' }, parts);
}

function closeSidebarOnSmallScreens() {
  if (window.matchMedia('(max-width: 900px)').matches) setSidebarOpen(false);
}

function setSidebarOpen(open) {
  els.app.classList.toggle('sidebar-open', open);
  els.sidebarToggle.setAttribute('aria-expanded', String(open));
  els.sidebarToggle.setAttribute('aria-label', open ? 'Hide navigation' : 'Show navigation');
}

// Arrow keys move between the links of the sidebar.
function onSidebarKey(event) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const links = [...els.sidebar.querySelectorAll('.nav-link')];
  const index = links.indexOf(document.activeElement);
  if (index === -1) return;
  event.preventDefault();
  const next = links[Math.max(0, Math.min(links.length - 1, index + (event.key === 'ArrowDown' ? 1 : -1)))];
  next.focus();
}

// Dialogs of the header ----------------------------------------------------------------------

async function showAbout() {
  let data;
  try {
    data = await api.getVexoData();
  } catch (error) {
    showError(error);
    return;
  }
  data = data || {};
  const links = [
    ['Documentation', data.documentation_url],
    ['Project page', data.launchpad_url],
    ['Social page', data.facebook_url],
  ].map(([label, url]) => [label, safeHttpUrl(url)]).filter(([, url]) => url);
  const authors = Array.isArray(data.authors) ? data.authors.map((author) => author && author.name).filter(Boolean) : [];
  openDialog({
    title: `About ${data.application_name || 'VexoGet'}`,
    size: 'medium',
    build(body) {
      append(body,
        h('div', { class: 'about-head' },
          h('img', { src: '/static/images/logo.svg', alt: '', width: '56', height: '56' }),
          h('div', {},
            h('p', { class: 'about-name', text: data.application_name || 'VexoGet' }),
            h('p', { class: 'muted', text: [data.application_version ? `Version ${data.application_version}` : '', data.application_series ? `${data.application_series} series` : ''].filter(Boolean).join(' · ') }),
            h('p', { text: data.short_description || '' }))),
        h('p', { text: data.description || '' }),
        authors.length ? h('div', {}, h('h3', { class: 'dialog-section-title', text: authors.length === 1 ? 'Author' : 'Authors' }), h('ul', { class: 'plain-list' }, authors.map((name) => h('li', { text: name })))) : null,
        links.length ? h('div', {}, h('h3', { class: 'dialog-section-title', text: 'Links' }),
          h('ul', { class: 'plain-list' }, links.map(([label, url]) => h('li', {}, h('a', { href: url, target: '_blank', rel: 'noopener noreferrer', text: label }), h('span', { class: 'muted', text: ` ${url}` }))))) : null,
        data.license ? h('div', {}, h('h3', { class: 'dialog-section-title', text: 'Licence' }), h('pre', { class: 'license', text: data.license, tabindex: '0' })) : null);
    },
    actions: [{ label: 'Close', variant: 'primary', autofocus: true }],
  });
}

function showShortcuts() {
  const keys = [
    ['/', 'Search the shown list'],
    ['↓ / ↑', 'Move between packages (from the search box, ↓ enters the table)'],
    ['Space', 'Mark or unmark the package'],
    ['Enter', 'Details and dependencies of the package'],
    ['Page Down / →', 'Next page'],
    ['Page Up / ←', 'Previous page'],
    ['Home / End', 'First or last package of the page'],
    ['Esc', 'Clear the search or close a dialog'],
    ['?', 'This list'],
  ];
  openDialog({
    title: 'Keyboard shortcuts',
    size: 'small',
    build(body) {
      body.append(h('dl', { class: 'shortcuts' }, keys.map(([key, text]) => h('div', { class: 'shortcut' },
        h('dt', {}, h('kbd', { text: key })), h('dd', { text })))));
    },
    actions: [{ label: 'Close', variant: 'primary', autofocus: true }],
  });
}

function onGlobalKey(event) {
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
  const target = event.target;
  const typing = target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT' || target.isContentEditable);
  if (typing || document.querySelector('dialog[open]')) return;
  if (event.key === '?') {
    event.preventDefault();
    showShortcuts();
  }
}

// Start-up -----------------------------------------------------------------------------------

async function boot() {
  try {
    await loadProjectState({ autoScan: true });
    booted = true;
  } catch (error) {
    // The offline banner explains an unreachable server; other failures get a message.
    if (state.reachable) showError(error);
  }
  renderTopbarProject();
  renderBanners();
  renderRoute(true);
}

const resyncProject = debounce(async () => {
  try {
    const before = state.project ? state.project.name : null;
    await loadProjectState();
    const after = state.project ? state.project.name : null;
    if (before !== after) renderRoute(true);
  } catch (error) {
    if (state.reachable) console.warn(messageOf(error));
  }
}, 400);

function start() {
  els.app = document.getElementById('app');
  els.view = document.getElementById('view');
  els.sidebar = document.getElementById('sidebar');
  els.banners = document.getElementById('banners');
  els.connection = document.getElementById('connection');
  els.topbarProject = document.getElementById('topbar-project');
  els.sidebarToggle = document.getElementById('sidebar-toggle');
  els.sidebarToggle.append(icon('menu'));
  document.getElementById('about-button').append(icon('info'));
  document.getElementById('about-button').addEventListener('click', showAbout);
  document.getElementById('shortcuts-button').append(icon('keyboard'));
  document.getElementById('shortcuts-button').addEventListener('click', showShortcuts);
  els.sidebarToggle.addEventListener('click', () => setSidebarOpen(!els.app.classList.contains('sidebar-open')));
  els.sidebar.addEventListener('keydown', onSidebarKey);
  // On small screens the navigation lies over the page: a click beside it or Escape closes it.
  document.querySelector('.body').addEventListener('click', (event) => {
    if (els.app.classList.contains('sidebar-open') && !els.sidebar.contains(event.target)) setSidebarOpen(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && els.app.classList.contains('sidebar-open') && !document.querySelector('dialog[open]')) {
      setSidebarOpen(false);
      els.sidebarToggle.focus();
    }
  });
  document.addEventListener('keydown', onGlobalKey);

  mountActivity(document.getElementById('activity'));

  const channel = new EventChannel();
  attachChannel(channel);
  channel.onState((socketState) => {
    state.socket = socketState;
    if (socketState === 'open') {
      state.quit = false;
      if (booted) resyncProject();
    }
    renderConnection();
    renderBanners();
  });
  channel.on('quit', () => {
    state.quit = true;
    renderConnection();
    renderBanners();
  });
  for (const name of ['project-open-done', 'project-closed', 'project-create-done']) {
    channel.on(name, () => resyncProject());
  }

  onReachabilityChange((reachable) => {
    const wasReachable = state.reachable;
    state.reachable = reachable;
    if (reachable) state.quit = false;
    renderConnection();
    renderBanners();
    if (reachable && !wasReachable) {
      // The server may have restarted in between, with no project open any more.
      if (booted) resyncProject();
      else boot();
      channel.retryNow();
    }
    if (!reachable) schedulePoll(1500);
  });

  let shownProject = null;
  on('project', () => {
    const name = state.project ? state.project.name : null;
    if (name !== shownProject) {
      // Results of another project's jobs would only confuse.
      if (shownProject !== null) dismissFinished();
      shownProject = name;
    }
    renderTopbarProject();
    renderBanners();
    renderSidebar();
  });
  on('counts', () => renderSidebar());

  window.addEventListener('hashchange', () => renderRoute());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') channel.retryNow();
  });
  window.addEventListener('online', () => channel.retryNow());

  renderConnection();
  channel.start();
  boot();
  pollNow();
}

start();

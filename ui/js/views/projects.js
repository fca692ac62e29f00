// Projects: the list of projects with where each was made, and creating, opening and
// closing them.
import { h, icon, button, replaceChildren, withBusy, append, formatDate } from '../dom.js';
import { api } from '../api.js';
import { state, on } from '../store.js';
import { openProject, createProject, closeProject } from '../session.js';
import { toast, showError, messageOf, confirmDialog } from '../ui.js';

/** The rules the server applies to a new name, checked here first to explain them early. */
export function projectNameProblem(value) {
  if (value.trim() === '') return 'Enter a name for the project.';
  if (value.includes(' ')) return 'A project name cannot contain spaces.';
  if (value.includes('/')) return 'A project name cannot contain “/”.';
  return '';
}

function distributionText(project) {
  const main = [project.distribution, project.release, project.codename ? `(${project.codename})` : '']
    .filter(Boolean).join(' ');
  const upstream = [project.upstream_distribution, project.upstream_release].filter(Boolean).join(' ');
  return upstream ? `${main}, based on ${upstream}` : main;
}

function architectureText(value) {
  return String(value || '').replace(/^binary-/, '');
}

export function renderProjectsView(root, { navigate }) {
  const cleanups = [];
  const listBox = h('div', { class: 'card-body' });
  const nameInput = h('input', {
    id: 'new-project-name',
    class: 'input',
    name: 'project',
    autocomplete: 'off',
    spellcheck: 'false',
    required: true,
    'aria-describedby': 'new-project-rules new-project-message',
    placeholder: 'for example home-laptop',
  });
  const message = h('p', { id: 'new-project-message', class: 'field-message', role: 'alert' });
  const createButton = button('Create project', { iconName: 'plus', variant: 'primary', type: 'submit' });
  const form = h('form', { class: 'create-form', novalidate: true },
    h('label', { class: 'field-label', for: 'new-project-name', text: 'New project name' }),
    h('div', { class: 'inline-field' }, nameInput, createButton),
    h('p', { id: 'new-project-rules', class: 'hint', text: 'A project records this computer’s package state. Its name becomes a folder name: no spaces and no “/”.' }),
    message);

  nameInput.addEventListener('input', () => {
    const problem = nameInput.value === '' ? '' : projectNameProblem(nameInput.value);
    message.textContent = problem;
    message.className = `field-message${problem ? ' is-error' : ''}`;
    nameInput.setAttribute('aria-invalid', problem ? 'true' : 'false');
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = nameInput.value;
    const problem = projectNameProblem(name);
    if (problem) {
      message.textContent = problem;
      message.className = 'field-message is-error';
      nameInput.setAttribute('aria-invalid', 'true');
      nameInput.focus();
      return;
    }
    withBusy(createButton, async () => {
      message.textContent = 'Creating the project from this computer’s package state…';
      message.className = 'field-message';
      try {
        const answer = await createProject(name);
        message.textContent = answer.message || `Project ${name} created`;
        message.className = 'field-message is-success';
        nameInput.value = '';
        await loadList();
        toast(answer.message || `Project ${name} created`, 'success');
        await open(name);
      } catch (error) {
        message.textContent = messageOf(error);
        message.className = 'field-message is-error';
        nameInput.setAttribute('aria-invalid', 'true');
      }
    });
  });

  async function open(name, btn) {
    const task = async () => {
      try {
        await openProject(name);
        toast(`Project ${name} is open.`, 'success');
        navigate('#/list/available');
      } catch (error) {
        showError(error);
      }
    };
    return btn ? withBusy(btn, task) : task();
  }

  async function close(btn) {
    const ok = await confirmDialog({
      title: 'Close the project?',
      message: 'The marked lists are emptied. Downloaded files stay in the project.',
      confirmLabel: 'Close project',
    });
    if (!ok) return;
    await withBusy(btn, async () => {
      try {
        const answer = await closeProject();
        toast(answer.message || 'Project Closed', 'success');
        await loadList();
      } catch (error) {
        showError(error);
      }
    });
  }

  // What a creation that did not finish left: it cannot be opened, only removed.
  function damagedRow(project) {
    const btn = button('Remove', {
      iconName: 'x',
      onClick: async () => {
        const ok = await confirmDialog({
          title: 'Remove the damaged project?',
          message: `${project.reason || 'Its creation did not finish.'} Its folder is deleted.`,
          confirmLabel: 'Remove',
        });
        if (!ok) return;
        await withBusy(btn, async () => {
          try {
            const answer = await api.removeDamagedProject(project.name);
            toast(answer.message || `Project ${project.name} removed`, 'success');
            await loadList();
          } catch (error) {
            showError(error);
          }
        });
      },
      attrs: { 'aria-label': `Remove damaged project ${project.name}` },
    });
    return h('tr', { class: 'is-damaged' },
      h('th', { scope: 'row', class: 'cell-name' },
        h('span', { class: 'pkg-name', text: project.name }),
        h('span', { class: 'badge', text: 'Damaged', title: project.reason || undefined })),
      h('td', { colspan: '4', text: project.reason || '' }),
      h('td', { class: 'cell-actions' }, h('div', { class: 'row-actions' }, btn)));
  }

  async function loadList() {
    replaceChildren(listBox, h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { text: 'Reading the projects…' })));
    let projects;
    try {
      projects = await api.getProjects();
    } catch (error) {
      replaceChildren(listBox, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }),
        button('Try again', { iconName: 'refresh', onClick: () => loadList() }));
      return;
    }
    if (!projects.length) {
      replaceChildren(listBox, h('div', { class: 'empty-state' }, icon('folder', { size: 32 }),
        h('p', { text: 'There is no project yet. Create one on the computer whose packages you want to update (the original computer).' })));
      return;
    }
    const current = state.project ? state.project.name : null;
    const rows = [...projects].sort((a, b) => String(a.name).localeCompare(String(b.name))).map((project) => {
      if (project.damaged === true) return damagedRow(project);
      const isCurrent = project.name === current;
      const actions = h('div', { class: 'row-actions' });
      if (isCurrent) {
        actions.append(
          button('Browse', { iconName: 'box', onClick: () => navigate('#/list/available') }),
          (() => { const btn = button('Close', { iconName: 'x', onClick: () => close(btn) }); return btn; })());
      } else {
        const btn = button('Open', { iconName: 'folderOpen', variant: 'primary', onClick: () => open(project.name, btn), attrs: { 'aria-label': `Open project ${project.name}` } });
        actions.append(btn);
      }
      return h('tr', { class: isCurrent ? 'is-current' : '' },
        h('th', { scope: 'row', class: 'cell-name' },
          h('span', { class: 'pkg-name', text: project.name }),
          isCurrent ? h('span', { class: 'badge badge-current', text: 'Open' }) : null),
        h('td', { class: 'col-wide', text: project.computer_name || '' }),
        h('td', { class: 'col-wide', text: distributionText(project) }),
        h('td', { class: 'col-wide', text: architectureText(project.architecture) }),
        h('td', { class: 'col-wide', text: formatDate(project.date_created), title: project.date_created || undefined }),
        h('td', { class: 'cell-actions' }, actions));
    });
    replaceChildren(listBox, h('div', { class: 'table-scroll', tabindex: '0' },
      h('table', { class: 'table', 'aria-label': 'Projects' },
        h('thead', {}, h('tr', {},
          h('th', { scope: 'col', text: 'Name' }),
          h('th', { scope: 'col', class: 'col-wide', text: 'Computer' }),
          h('th', { scope: 'col', class: 'col-wide', text: 'Distribution' }),
          h('th', { scope: 'col', class: 'col-wide', text: 'Architecture' }),
          h('th', { scope: 'col', class: 'col-wide', text: 'Created' }),
          h('th', { scope: 'col', class: 'sr-only-header' }, h('span', { class: 'sr-only', text: 'Actions' })))),
        h('tbody', {}, rows))));
  }

  const folderButton = button('Open projects folder', {
    iconName: 'folder',
    onClick: () => withBusy(folderButton, async () => {
      try {
        await api.openProjectsDirectory();
        // The folder opens on the server's desktop, which may not be where this page is shown.
        toast('The projects folder was opened in the file manager of the computer running VexoGet.', 'success');
      } catch (error) {
        showError(error);
      }
    }),
  });

  append(root,
    h('div', { class: 'view-header' },
      h('div', { class: 'view-heading' },
        h('h1', { class: 'view-title', text: 'Projects' }),
        h('p', { class: 'view-subtitle', text: 'A project is a snapshot of one computer’s packages. Create it on the computer without internet, carry this folder to a computer with internet to download, and bring it back to install.' })),
      h('div', { class: 'toolbar-actions' }, folderButton)),
    h('section', { class: 'card', 'aria-labelledby': 'projects-title' },
      h('header', { class: 'card-header' }, h('h2', { id: 'projects-title', class: 'card-title', text: 'Your projects' })),
      listBox),
    h('section', { class: 'card', 'aria-labelledby': 'create-title' },
      h('header', { class: 'card-header' }, h('h2', { id: 'create-title', class: 'card-title', text: 'Create a project on this computer' })),
      h('div', { class: 'card-body' }, form)));

  cleanups.push(on('project', () => loadList()));
  cleanups.push(on('projects-changed', () => loadList()));
  loadList();
  return { destroy() { for (const cleanup of cleanups) cleanup(); } };
}

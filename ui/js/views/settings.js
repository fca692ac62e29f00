// Settings: the main configuration as a form. The downloader and the installer are chosen
// from the lists the configuration itself offers; yes/no entries are switches; the rest is text.
import { h, button, replaceChildren, withBusy, humanizeKey, append } from '../dom.js';
import { api } from '../api.js';
import { toast, showError, messageOf, confirmDialog } from '../ui.js';

// Entries whose value is picked from another entry's comma-separated list.
const CHOICES = {
  default_downloader: 'downloaders',
  default_installer: 'installers',
};

const DESCRIPTIONS = {
  downloaders: 'The download programs VexoGet can use, separated by commas.',
  default_downloader: 'The program that downloads package files and lists; built-in needs no other program.',
  built_in_downloader_parameters: 'Options of the built-in downloader: --ca-certificate=FILE trusts the certificates in FILE, --insecure checks none.',
  axel_downloader_parameters: 'Extra options given to axel.',
  aria2c_downloader_parameters: 'Extra options given to aria2c.',
  parallel_downloads: 'How many files are downloaded at once from one server.',
  download_stall_timeout: 'Seconds without any data after which a download is given up and tried once more.',
  installers: 'The installation programs VexoGet can use, separated by commas.',
  default_installer: 'The program that installs the downloaded packages.',
  apt_get_parameters: 'Options given to apt-get when installing.',
  dpkg_parameters: 'Options given to dpkg when installing.',
  enable_reverse_dependency: 'Also download what installed packages need when they are upgraded.',
  terminals: 'Terminal programs tried in turn for the installation, separated by semicolons.',
  server_port: 'The port of this web interface. Takes effect when VexoGet starts again.',
  enable_shellinabox: 'Run the installation in a terminal inside the browser instead of a terminal window.',
  shellinabox_port: 'The port of the browser terminal.',
  shellinabox_parameters: 'Extra options of the browser terminal.',
};

// What the form calls each entry; unknown entries get their key in words.
const LABELS = {
  downloaders: 'Download programs',
  default_downloader: 'Downloader',
  built_in_downloader_parameters: 'built-in options',
  axel_downloader_parameters: 'axel options',
  aria2c_downloader_parameters: 'aria2c options',
  installers: 'Installation programs',
  default_installer: 'Installer',
  apt_get_parameters: 'apt-get options',
  dpkg_parameters: 'dpkg options',
  parallel_downloads: 'Parallel downloads',
  download_stall_timeout: 'Stall timeout (seconds)',
  enable_reverse_dependency: 'Download what upgrades need',
  terminals: 'Terminal programs',
  server_port: 'Web interface port',
  enable_shellinabox: 'Install in the browser terminal',
  shellinabox_port: 'Browser terminal port',
  shellinabox_parameters: 'Browser terminal options',
};

// Entries that hold a TCP port.
const PORTS = new Set(['server_port', 'shellinabox_port']);

/** The problem of a port text, or '' when it is a whole number from 1 to 65535. */
export function portProblem(value) {
  const text = String(value).trim();
  if (!/^\d+$/.test(text) || Number(text) < 1 || Number(text) > 65535) return 'A port is a whole number from 1 to 65535.';
  return '';
}

/** The problem of a count text, or '' when it is a whole number from 1 to `highest`. */
export function countProblem(value, highest = 1000000) {
  const text = String(value).trim();
  if (!/^\d+$/.test(text) || Number(text) < 1 || Number(text) > highest) return `Enter a whole number from 1 to ${new Intl.NumberFormat().format(highest)}.`;
  return '';
}

function choiceProblem(value, list, what) {
  if (!String(value).trim()) return `Choose the ${what}.`;
  if (!splitList(list).includes(String(value).trim())) return `The ${what} must be one of the programs listed (${splitList(list).join(', ') || 'none'}).`;
  return '';
}

/**
 * The problem of each entry of the form, '' when there is none. `values` holds every entry by
 * key, so an entry can be checked against another (the default program against the list).
 */
export function entryProblem(key, value, values) {
  const text = String(value ?? '');
  if (/[\r\n\0]/.test(text)) return 'The value must be a single line.';
  if (PORTS.has(key)) return portProblem(text);
  if (key === 'parallel_downloads') return countProblem(text, 64);
  if (key === 'download_stall_timeout') return countProblem(text);
  if ((key === 'downloaders' || key === 'installers') && splitList(text).length === 0) return 'Name at least one program, separated by commas.';
  if (key === 'default_downloader') return choiceProblem(text, values.downloaders, 'downloader');
  if (key === 'default_installer') return choiceProblem(text, values.installers, 'installer');
  return '';
}

/** What the form calls an entry (its label), for messages about it. */
export function entryLabel(key) {
  return LABELS[key] || humanizeKey(key);
}

// The order in which the form shows the known entries; others follow by name.
const ORDER = Object.keys(DESCRIPTIONS);

function splitList(value) {
  return String(value || '').split(',').map((item) => item.trim()).filter(Boolean);
}

export function renderSettingsView(root) {
  const formBody = h('div', { class: 'settings-grid' });
  const message = h('p', { class: 'field-message', role: 'status' });
  const saveButton = button('Save settings', { iconName: 'check', variant: 'primary', type: 'submit' });
  const resetButton = button('Reset to defaults', { iconName: 'refresh' });
  const form = h('form', { class: 'settings-form', novalidate: true },
    formBody,
    h('div', { class: 'form-actions sticky-actions' }, saveButton, resetButton, message));
  let entries = {};

  function control(key, value) {
    const id = `setting-${key}`;
    const describedBy = DESCRIPTIONS[key] ? `${id}-hint` : undefined;
    let input;
    if (CHOICES[key]) {
      const options = splitList(entries[CHOICES[key]]);
      if (value && !options.includes(value)) options.unshift(value);
      input = h('select', { id, name: key, class: 'input', 'aria-describedby': describedBy },
        options.map((option) => h('option', { value: option, text: option, selected: option === value })));
      input.value = value;
    } else if (value === 'true' || value === 'false') {
      input = h('select', { id, name: key, class: 'input', 'aria-describedby': describedBy },
        h('option', { value: 'true', text: 'Yes' }),
        h('option', { value: 'false', text: 'No' }));
      input.value = value;
    } else {
      const numeric = PORTS.has(key) || key === 'parallel_downloads' || key === 'download_stall_timeout';
      input = h('input', {
        id, name: key, class: 'input', value, type: 'text', spellcheck: 'false', autocomplete: 'off',
        inputmode: numeric ? 'numeric' : undefined,
      });
    }
    input.setAttribute('aria-describedby', [describedBy, `${id}-error`].filter(Boolean).join(' '));
    // A mark goes away as soon as the entry is right again; a new one shows at the next save.
    const recheck = () => {
      if (input.getAttribute('aria-invalid') === 'true') showProblem(input, entryProblem(key, input.value, formValues()));
    };
    input.addEventListener('input', recheck);
    input.addEventListener('change', recheck);
    return h('div', { class: 'setting' },
      h('label', { class: 'field-label', for: id, text: entryLabel(key) }),
      input,
      DESCRIPTIONS[key] ? h('p', { class: 'hint', id: `${id}-hint`, text: DESCRIPTIONS[key] }) : null,
      h('p', { class: 'field-message', id: `${id}-error` }));
  }

  function formValues() {
    const values = {};
    for (const el of form.querySelectorAll('[name]')) values[el.name] = el.value;
    return values;
  }

  function showProblem(input, problem) {
    input.setAttribute('aria-invalid', problem ? 'true' : 'false');
    const box = document.getElementById(`${input.id}-error`);
    if (box) {
      box.textContent = problem;
      box.className = `field-message${problem ? ' is-error' : ''}`;
    }
  }

  function renderForm() {
    const keys = Object.keys(entries).sort((a, b) => {
      const ia = ORDER.indexOf(a);
      const ib = ORDER.indexOf(b);
      if (ia !== -1 || ib !== -1) return (ia === -1 ? 999 : ia) - (ib === -1 ? 999 : ib);
      return a.localeCompare(b);
    });
    if (!keys.length) {
      replaceChildren(formBody, h('p', { class: 'muted', text: 'The configuration holds no entries.' }));
      saveButton.disabled = true;
      return;
    }
    saveButton.disabled = false;
    replaceChildren(formBody, keys.map((key) => control(key, String(entries[key] ?? ''))));
  }

  async function load() {
    replaceChildren(formBody, h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { text: 'Reading the settings…' })));
    try {
      entries = await api.getConfiguration();
      renderForm();
    } catch (error) {
      replaceChildren(formBody, h('p', { class: 'notice notice-error', role: 'alert', text: messageOf(error) }));
    }
  }

  function refuse(fields) {
    const names = fields.map((el) => `“${entryLabel(el.name)}”`);
    const list = names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
    message.textContent = `Nothing was saved: correct ${list} first.`;
    message.className = 'field-message is-error';
    fields[0].focus();
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const values = formValues();
    // Every entry is checked before anything is sent: one wrong entry keeps all of them unsaved.
    const fields = [...form.querySelectorAll('[name]')];
    for (const el of fields) showProblem(el, entryProblem(el.name, el.value, values));
    const invalid = fields.filter((el) => el.getAttribute('aria-invalid') === 'true');
    if (invalid.length) {
      refuse(invalid);
      return;
    }
    withBusy(saveButton, async () => {
      try {
        const answer = await api.saveConfiguration(values);
        message.textContent = answer.message || 'Configuration Saved';
        message.className = 'field-message is-success';
        toast(answer.message || 'Configuration Saved', 'success');
        await load();
      } catch (error) {
        // The server names the entry it refused (as it was sent) and why.
        // (Servers that give no key name it inside their message, with dashes for underscores.)
        const quoted = /'([A-Za-z0-9_-]+)'/.exec(messageOf(error));
        const refused = error && error.answer && typeof error.answer.key === 'string' ? error.answer.key
          : quoted ? quoted[1].replace(/-/g, '_') : '';
        const field = refused ? form.querySelector(`[name="${CSS.escape(refused)}"]`) : null;
        if (field) {
          showProblem(field, error.answer.reason || 'VexoGet refused this value.');
          refuse([field]);
          return;
        }
        message.textContent = messageOf(error);
        message.className = 'field-message is-error';
      }
    });
  });

  resetButton.addEventListener('click', async () => {
    const ok = await confirmDialog({
      title: 'Reset every setting?',
      message: 'Every entry of the main configuration gets its default value again.',
      confirmLabel: 'Reset settings',
      danger: true,
    });
    if (!ok) return;
    await withBusy(resetButton, async () => {
      try {
        const answer = await api.resetConfiguration();
        toast(answer.message || 'Configuration Reset', 'success');
        message.textContent = '';
        await load();
      } catch (error) {
        showError(error);
      }
    });
  });

  append(root,
    h('div', { class: 'view-header' },
      h('div', { class: 'view-heading' },
        h('h1', { class: 'view-title', text: 'Settings' }),
        h('p', { class: 'view-subtitle', text: 'How VexoGet downloads and installs packages. Wrong values can stop downloads or installations from working.' }))),
    h('section', { class: 'card', 'aria-label': 'Configuration' }, h('div', { class: 'card-body' }, form)));

  load();
  return { destroy() {} };
}

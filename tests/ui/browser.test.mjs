// End-to-end test of the browser interface in a real (headless) Chromium against a running
// vexo-get over loopback: create or open a project, update the lists and scan, search a
// package, mark it, look at its dependencies, download it and, on the project's original
// computer, install it. A screenshot of each main screen goes into the output directory.
//
// Configuration (environment):
//   VEXO_UI_URL       address of a vexo-get that is already running, e.g. http://127.0.0.1:8080
//   VEXO_GET          or: the vexo-get program to start for the test, with
//   VEXO_PARENT       its parent directory (the one holding vexo-system/ and projects/)
//   VEXO_UI_PROJECT   an existing (fixture) project to open; without it a new one is created
//   VEXO_UI_PACKAGE   the package to search, mark and download; default: the first one listed
//   VEXO_UI_INSTALL   "0" skips the installation step even on the original computer
//   VEXO_UI_OUTPUT    directory for the screenshots; default: a new temporary directory
//   CHROMIUM          the browser; default: chromium (or chromium-browser) found on PATH
// Without VEXO_UI_URL or VEXO_GET, or without playwright-core, the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, mkdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const STEP_TIMEOUT = Number(process.env.VEXO_UI_STEP_TIMEOUT_MS || 120000);

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (_) {
    return null;
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch (_) {
      // try the next name
    }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForServer(url, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child && child.exitCode !== null) throw new Error(`vexo-get exited with status ${child.exitCode}`);
    try {
      const response = await fetch(`${url}/cmd/system/get-status`);
      if (response.ok) return;
    } catch (_) {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`vexo-get did not answer at ${url} within ${timeoutMs} ms`);
}

async function startServer() {
  if (process.env.VEXO_UI_URL) return { url: process.env.VEXO_UI_URL.replace(/\/$/, ''), stop: async () => {} };
  const port = await freePort();
  const child = spawn(process.env.VEXO_GET, ['--api-mode', `--port=${port}`, `--parent-directory=${process.env.VEXO_PARENT}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitForServer(url, child, 30000);
  } catch (error) {
    child.kill('SIGKILL');
    throw new Error(`${error.message}\n${log}`);
  }
  return {
    url,
    log: () => log,
    async stop() {
      try {
        await fetch(`${url}/cmd/bye`);
      } catch (_) {
        // already gone
      }
      const exited = new Promise((resolve) => child.once('exit', resolve));
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      if (child.exitCode === null) await exited;
      clearTimeout(timer);
    },
  };
}

const playwright = await loadPlaywright();
const chromiumPath = findChromium();
const configured = Boolean(process.env.VEXO_UI_URL || (process.env.VEXO_GET && process.env.VEXO_PARENT));
const skip = !configured ? 'set VEXO_UI_URL, or VEXO_GET and VEXO_PARENT, to run the browser test'
  : !playwright ? 'playwright-core is not installed (npm install in tests/ui)'
    : !chromiumPath ? 'no chromium on PATH' : false;

test('a user creates or opens a project, updates its lists, finds, marks, downloads and installs a package', { skip, timeout: STEP_TIMEOUT * 10 }, async (t) => {
  const output = process.env.VEXO_UI_OUTPUT || await mkdtemp(join(tmpdir(), 'vexo-ui-shots-'));
  await mkdir(output, { recursive: true });
  t.diagnostic(`screenshots in ${output}`);

  const server = await startServer();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(STEP_TIMEOUT);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  // The page must never ask any other host for anything.
  const foreign = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (!['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname) && url.protocol !== 'data:') foreign.push(request.url());
  });
  const shot = (name) => page.screenshot({ path: join(output, `${name}.png`), fullPage: false });
  // Task cards carry their job and phase; earlier results are dismissed before each step so a
  // wait can only be satisfied by the job the step started.
  const finished = (job) => page.locator(`#activity .job-card[data-job="${job}"][data-phase="done"], #activity .job-card[data-job="${job}"][data-phase="failed"]`);
  const dismissResults = async () => {
    const buttons = page.locator('#activity').getByRole('button', { name: 'Dismiss' });
    for (let i = 0; i < 10 && await buttons.count() > 0; i += 1) await buttons.first().click();
  };

  try {
    await page.goto(`${server.url}/`);
    await page.getByRole('heading', { name: 'Projects', level: 1 }).waitFor();
    await shot('01-projects');

    // Create (or open) the project; opening starts a scan.
    if (process.env.VEXO_UI_PROJECT) {
      await page.getByRole('button', { name: `Open project ${process.env.VEXO_UI_PROJECT}` }).click();
    } else {
      await page.getByLabel('New project name').fill('has space');
      await page.getByRole('button', { name: 'Create project' }).click();
      await page.getByText('A project name cannot contain spaces.').waitFor();
      await page.getByLabel('New project name').fill(`ui-e2e-${Date.now()}`);
      await page.getByRole('button', { name: 'Create project' }).click();
    }
    await page.getByRole('heading', { name: 'Available packages' }).waitFor();
    await shot('02-opened');
    const original = await page.locator('.banner-original').count() > 0;
    t.diagnostic(original ? 'this is the original computer' : 'this is not the original computer');

    // Update lists: the progress bar moves and the job completes, followed by a scan.
    await page.getByRole('link', { name: 'Repositories' }).click();
    await finished('scan').waitFor();
    await dismissResults();
    await page.getByRole('button', { name: 'Update lists' }).click();
    const bar = page.getByRole('progressbar', { name: 'Updating package lists: overall progress' });
    await bar.waitFor();
    await shot('03-updating-lists');
    await finished('repositoryDownload').waitFor();
    await finished('scan').waitFor();
    assert.equal(await finished('scan').getAttribute('data-phase'), 'done', 'the scan after the list download failed');
    await shot('04-lists-updated');
    await dismissResults();

    // Find the package by typing the beginning of its name.
    await page.getByRole('link', { name: /^Available/ }).click();
    await page.locator('#package-table').waitFor();
    let name = process.env.VEXO_UI_PACKAGE;
    if (!name) name = (await page.locator('#package-table tbody .pkg-name').first().textContent()).trim();
    await page.getByLabel('Search package names in this list').fill(name.slice(0, Math.max(1, name.length - 1)));
    const row = page.locator('#package-table tbody tr').filter({ has: page.getByRole('button', { name, exact: true }) });
    await row.waitFor();
    await shot('05-search');

    // Mark it: the sidebar count of the download list follows.
    const box = page.getByRole('checkbox', { name: `Mark ${name} for download` });
    await box.check();
    await page.locator('.selection').getByText('marked for download').waitFor();
    await shot('06-marked');

    // Its dependencies, with the three sizes, before the download starts.
    await page.getByRole('button', { name, exact: true }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.getByText('To download').waitFor();
    await dialog.getByText('Already downloaded', { exact: true }).first().waitFor();
    await dialog.getByText('Total').waitFor();
    await shot('07-dependencies');
    await dialog.getByRole('button', { name: /^Download/ }).click();
    await dialog.waitFor({ state: 'detached' });

    // The download runs to the end and the package shows as downloaded.
    await page.getByRole('progressbar', { name: 'Downloading packages: overall progress' }).waitFor();
    await shot('08-downloading');
    const done = finished('packageDownload');
    await done.waitFor();
    await shot('09-downloaded');
    assert.equal(await done.getAttribute('data-phase'), 'done', `the download did not succeed: ${await done.textContent()}`);
    await page.getByRole('link', { name: /^Downloaded/ }).click();
    await page.locator('#package-table').getByRole('button', { name, exact: true }).waitFor();
    await shot('10-downloaded-list');

    // Installation only on the original computer (the terminal and the password prompt are stand-ins there).
    if (original && process.env.VEXO_UI_INSTALL !== '0') {
      await page.getByRole('link', { name: 'Install and update' }).click();
      await page.getByRole('checkbox', { name: `Select ${name} for installation` }).check();
      await dismissResults();
      await page.getByRole('button', { name: /Install 1 selected package/ }).click();
      await page.locator('dialog[open]').getByRole('button', { name: 'Install', exact: true }).click();
      const installed = finished('install');
      await installed.waitFor();
      await shot('11-installed');
      assert.equal(await installed.getAttribute('data-phase'), 'done', `the installation did not succeed: ${await installed.textContent()}`);
    }

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked another host');
  } catch (error) {
    await shot('failure').catch(() => {});
    if (server.log) t.diagnostic(server.log().slice(-4000));
    throw error;
  } finally {
    await browser.close();
    await server.stop();
  }
});

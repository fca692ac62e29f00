// Tests of how the browser interface reads the end of a download job (ui/js/jobs.js) with
// Node's own test runner: no browser and no server needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// The modules are ES modules served to the browser as .js files; a package file in a
// temporary copy of them lets Node load them as such.
const copyDir = await mkdtemp(join(tmpdir(), 'vexo-ui-jobs-'));
await writeFile(join(copyDir, 'package.json'), '{ "type": "module" }\n');
for (const name of ['jobs.js', 'api.js', 'store.js']) {
  await copyFile(new URL(`../../ui/js/${name}`, import.meta.url), join(copyDir, name));
}
const { downloadOutcome } = await import(pathToFileURL(join(copyDir, 'jobs.js')).href);
await rm(copyDir, { recursive: true, force: true });

const item = (name, error_message = '') => ({ name, size: '1 KB', error_message });

test('a download job reads as done, failed or stopped from its result and its items', () => {
  const cases = [
    {
      label: 'every item arrived',
      results: { download_success: 'true', download_message: 'Download Successful' },
      lists: { success: [item('vim'), item('libgpm')], failed: [] },
      expected: { ok: true, message: 'Download Successful' },
    },
    {
      label: 'an item failed its check',
      results: { download_success: 'false', download_message: 'failed;Failed to download 1 package(s).' },
      lists: { success: [item('vim')], failed: [item('libgpm', 'SHA256 mismatch: expected 1, received 2')] },
      expected: { ok: false, message: 'Failed to download 1 package(s).' },
    },
    {
      label: 'the user stopped it: running items stopped, one never started',
      results: { download_success: 'false', download_message: 'failed;Failed to download 2 package(s).' },
      lists: { success: [item('vim')], failed: [item('libgpm', 'Stopped'), item('curl', 'Stopped before it started')] },
      expected: { ok: true, stopped: true, message: 'Stopped after 1 of 3 packages.' },
    },
    {
      label: 'a stop after a real failure is still a failure',
      results: { download_success: 'false', download_message: 'failed;Failed to download 2 package(s).' },
      lists: { success: [], failed: [item('libgpm', 'Stopped'), item('curl', 'status=500')] },
      expected: { ok: false, message: 'Failed to download 2 package(s).' },
    },
    {
      label: 'no results at all',
      results: null,
      lists: null,
      expected: { ok: true, message: 'Download Successful' },
    },
  ];
  for (const c of cases) {
    const outcome = downloadOutcome(c.results, c.lists, 'packages');
    assert.equal(outcome.ok, c.expected.ok, c.label);
    assert.equal(Boolean(outcome.stopped), Boolean(c.expected.stopped), c.label);
    assert.equal(outcome.message, c.expected.message, c.label);
  }
});

// Every CTest test of a build folder has a time limit (its TIMEOUT
// property), so that a test that hangs fails the run under its own name.
// Lists the tests that have none.
//   node time_limits_test.mjs CTEST BUILD_DIR
import { execFileSync } from 'node:child_process';

const [ctest, build] = process.argv.slice(2);
const listed = JSON.parse(execFileSync(ctest, ['--show-only=json-v1', '--test-dir', build],
  { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 }));
const tests = listed.tests ?? [];
const unlimited = tests.filter((t) =>
  !(t.properties ?? []).some((p) => p.name === 'TIMEOUT' && Number(p.value) > 0));
for (const t of unlimited) console.log(`no TIMEOUT: ${t.name}`);
console.log(`${tests.length - unlimited.length} of ${tests.length} tests have a time limit`);
process.exit(tests.length > 0 && unlimited.length === 0 ? 0 : 1);

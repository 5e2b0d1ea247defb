// The time scale of the tests' own bounds for the node peers and pages: KV_TEST_SCALE when it is a
// positive number (the Python tests hand theirs down, tests/e2e/kvtest.py), else 1. Time limits of
// the program under test are never scaled.
const v = Number(process.env.KV_TEST_SCALE);
export const SCALE = Number.isFinite(v) && v > 0 ? v : 1;

// `ms`, a bound written for a quiet plain build, for this build and machine.
export const scaled = (ms) => Math.round(ms * SCALE);

// Puts the built page where the desk server reads it, by a rename so that a server reading the page
// meanwhile never sees half a file.
import { copyFile, rename } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const target = here('../../data/ui.html');
const tmp = `${target}.${process.pid}.tmp`;
await copyFile(here('../dist/index.html'), tmp);
await rename(tmp, target);

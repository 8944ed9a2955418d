// Puts the built page where the desk server reads it.
import { copyFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
await copyFile(here('../dist/index.html'), here('../../data/ui.html'));

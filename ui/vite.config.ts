import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import { viteSingleFile } from 'vite-plugin-singlefile';

// One self-contained page: the desk server serves a single file and the page must work offline.
export default defineConfig({
  plugins: [preact(), viteSingleFile()],
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2020', reportCompressedSize: false },
  test: { environment: 'node', include: ['test/**/*.test.ts'] },
} as any);

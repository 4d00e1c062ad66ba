import { defineConfig, transformWithEsbuild } from 'vite';
import react from '@vitejs/plugin-react';

// A style sheet that does not parse (an unclosed block, say) only gets a warning from the
// minifier, and every rule after the fault is silently lost; the build refuses it instead.
function cssMustParse() {
  return {
    name: 'mavol:css-must-parse',
    enforce: 'pre',
    async transform(code, id) {
      if (!/\.css(\?|$)/.test(id)) return null;
      const { warnings } = await transformWithEsbuild(code, id, { loader: 'css', logLevel: 'silent' });
      const [w] = warnings;
      if (w) this.error(w.text, w.location && { line: w.location.line, column: w.location.column });
      return null;
    },
  };
}

// The desktop shell serves dist/ by path under its own URI scheme, so every URL in the
// built page is relative and every file name is stable (no hashes to keep in step).
export default defineConfig({
  base: './',
  plugins: [cssMustParse(), react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Keep the logo a file of its own instead of a data URL.
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.js'],
    include: ['src/**/*.test.{js,jsx}'],
  },
});

// Operations the built pages use whose backend is not registered yet. Nothing reachable from
// the window calls them. When an operation lands in the registry, move its line into api.js
// and point the importing pages at api.js.
import { call } from './bridge.js';

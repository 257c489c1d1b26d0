import './modulepreload-polyfill-B5Qt9EMX.js';
import { listen } from './event-BQZ5yVA6.js';

export { listen };

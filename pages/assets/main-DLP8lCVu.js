import './modulepreload-polyfill-B5Qt9EMX.js';
import { invoke, listen } from './event-BQZ5yVA6.js';

export { invoke, listen };

// Records what a page draws on its 2D canvases, for openPage({ init: [recordCanvas] }): every
// method call and property set of every 2D context, with the canvas's id and the page's
// monotonic clock at the call. The drawing itself still happens.
export function recordCanvas() {
  const proto = CanvasRenderingContext2D.prototype;
  const log = [];
  Object.defineProperty(window, '__velmorinCanvas', { value: log, enumerable: false });
  const plain = (v) => (v === null || ['number', 'string', 'boolean'].includes(typeof v) ? v : String(v));
  const note = (ctx, op, args) => {
    log.push({ canvas: ctx.canvas.id, at: performance.now(), op, args: args.map(plain) });
  };
  for (const name of Object.getOwnPropertyNames(proto)) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    if (name === 'constructor') continue;
    if (typeof d.value === 'function') {
      const f = d.value;
      proto[name] = function recorded(...args) {
        note(this, name, args);
        return f.apply(this, args);
      };
    } else if (d.set) {
      Object.defineProperty(proto, name, {
        ...d,
        set(v) {
          note(this, `set ${name}`, [v]);
          d.set.call(this, v);
        },
      });
    }
  }
}

// Takes the calls recorded so far (and forgets them), grouped into frames: a frame begins at
// each clearRect and takes the setTransform just before it.
export async function takeFrames(page, canvas = 'orb') {
  const calls = await page.evaluate(() => window.__velmorinCanvas.splice(0));
  const frames = [];
  let pendingTransform = null;
  for (const c of calls.filter((x) => x.canvas === canvas)) {
    if (c.op === 'setTransform') {
      pendingTransform = c.args;
    } else if (c.op === 'clearRect') {
      frames.push({ at: c.at, transform: pendingTransform, clear: c.args, dots: [], ops: [] });
      pendingTransform = null;
    } else if (frames.length > 0) {
      const frame = frames[frames.length - 1];
      frame.ops.push(c.op);
      if (c.op === 'set fillStyle') frame.dots.push({ fill: c.args[0] });
      if (c.op === 'arc') Object.assign(frame.dots[frame.dots.length - 1], { arc: c.args });
    }
  }
  return frames;
}

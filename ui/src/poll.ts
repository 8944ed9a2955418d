// The page's loops that ask the server again and again: one way to run them.
//
// `fn` runs now and again each time `every` milliseconds have passed since its last run ended (a number,
// or asked anew after each run, for loops that poll faster while something is going on). A run that
// throws (the server out of reach, a restart under way) is simply followed by the next one: telling the
// user that the server cannot be reached is the ping loop's part.
export function poll(fn: () => Promise<unknown> | unknown, every: number | (() => number)): void {
  const tick = async () => {
    try {
      await fn();
    } catch {
      // Tried again on the next tick.
    }
    setTimeout(tick, typeof every === 'number' ? every : every());
  };
  void tick();
}

const output = document.querySelector('output');
let ticking;

document.querySelector('button').addEventListener('click', () => {
  const readyAt = Date.now() + 180_000;
  clearInterval(ticking);
  ticking = setInterval(() => {
    const left = Math.ceil((readyAt - Date.now()) / 1000);
    output.value = left > 0 ? `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}` : 'Ready';
    if (left <= 0) clearInterval(ticking);
  }, 250);
});

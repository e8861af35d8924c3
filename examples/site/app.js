function refresh() {
  fetch('/status.json').then(function (r) { return r.json(); }).then(function (s) {
    document.getElementById('uptime').textContent = s.uptime;
    document.getElementById('temp').textContent = s.temp;
    document.getElementById('led').style.opacity = s.led ? 1 : 0.2;
  });
  setTimeout(refresh, 2000);
}
function toggleLed() { fetch('/led', { method: 'POST' }).then(refresh); }

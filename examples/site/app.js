// The values come as the device sends them, events of /events; where that stream cannot be
// opened (a server without it, all its streams taken), /status.json is asked every 2 s instead.
var events = null;
function show(s) {
  document.getElementById('uptime').textContent = s.uptime;
  document.getElementById('temp').textContent = s.temp;
  document.getElementById('led').style.opacity = s.led ? 1 : 0.2;
}
function poll() { setTimeout(function () { refresh(); poll(); }, 2000); }
function listen() {
  if (!window.EventSource) { events = {}; return poll(); }
  events = new EventSource('/events');
  events.addEventListener('status', function (e) { show(JSON.parse(e.data)); });
  events.onerror = function () { if (events.readyState === EventSource.CLOSED) poll(); };
}
function refresh() {
  fetch('/status.json').then(function (r) { return r.json(); }).then(show);
  if (events === null) listen();
}
function toggleLed() { fetch('/led', { method: 'POST' }).then(refresh); }

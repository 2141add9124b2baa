// A plain page onto the connector: renderers, library folders and their scans, the album wall,
// an album's tracks and a small player with a queue. It talks to the app only through
// window.__CORVANE_IPC__ (commands and events), as the service's web interface does.
'use strict';

const IPC = window.__CORVANE_IPC__;
const $ = function (id) { return document.getElementById(id); };

// Everything the page knows; tests read it beside the screen text.
const S = {
  renderers: [], sources: [], albums: [], tracks: [],
  album: null, albumId: null, firstAlbums: null, restore: null,
  rendererId: null, index: -1, nextQueued: -1, currentUri: null,
  state: 'STOPPED', position: 0, positionAt: 0, duration: 0, playRequestedAt: 0, positions: [],
  scan: null, proxyPort: null, covers: { loaded: 0, failed: 0 },
  group: null, marks: [], errors: [],
};
window.corvanePage = S;

function mark(what, extra) { S.marks.push(Object.assign({ what: what, t: Date.now() }, extra || {})); }
function say(text) { $('messages').textContent = text; }
function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}
function parseClock(text) {
  const parts = String(text).trim().split(':').map(Number);
  return parts.length === 2 ? parts[0] * 60 + parts[1] : parts[0];
}

async function call(name, args) {
  try {
    return await IPC.invoke(name, args || {});
  } catch (error) {
    const text = typeof error === 'string' ? error : JSON.stringify(error);
    S.errors.push({ name: name, error: text, t: Date.now() });
    say(name + ' failed: ' + text);
    throw error;
  }
}

function rendererById(id) { return S.renderers.find(function (r) { return r.id === id; }); }
function rendererName(id) { const r = rendererById(id); return r ? r.name : '(gone)'; }
function currentTrack() { return S.tracks[S.index]; }

// ---- renderers ----
function renderRenderers() {
  const list = $('renderers');
  list.textContent = '';
  for (const r of S.renderers) {
    const item = document.createElement('li');
    item.dataset.rendererId = r.id;
    item.textContent = r.name + (r.id === S.rendererId ? ' (playing here)' : '');
    list.appendChild(item);
  }
  for (const select of [$('renderer'), $('partner')]) {
    const kept = select.value;
    select.textContent = '';
    for (const r of S.renderers) {
      const option = document.createElement('option');
      option.value = r.id;
      option.textContent = r.name;
      select.appendChild(option);
    }
    if (rendererById(kept)) select.value = kept;
  }
  renderLastSession();
}
function takeRenderers(list) {
  if (!Array.isArray(list)) return;
  S.renderers = list;
  // The renderer that was playing left the network: its playback is over.
  if (S.rendererId && !rendererById(S.rendererId) && S.state !== 'STOPPED' && S.state !== 'GONE') {
    S.state = 'GONE';
    mark('renderer-gone', { rendererId: S.rendererId });
    renderNow();
  }
  renderRenderers();
}
IPC.listen('renderers-updated', function (e) { takeRenderers(e.payload); });
// After a restart the app offers the renderer of the last session, once it is on the network
// again; the offer repeats with every renderer list.
function renderLastSession() {
  if (!S.restore) return;
  const r = rendererById(S.restore.zoneId);
  $('last-session').textContent = 'Last session on ' + (r ? r.name : S.restore.zoneId) + ': press Play to carry on there';
  if (r && !S.restore.chosen) {
    S.restore.chosen = true;
    $('renderer').value = r.id;
  }
}
window.addEventListener('corvane-zone-restore-ready', function (e) {
  const d = e.detail || {};
  if (!S.restore || S.restore.zoneId !== d.zoneId) {
    S.restore = { zoneId: d.zoneId, volume: d.volume, t: Date.now() };
    mark('restore-offered', { zoneId: d.zoneId });
  }
  renderLastSession();
});
async function refreshRenderers() {
  try { takeRenderers(await call('get_renderers')); } catch (e) { /* shown */ }
}

// ---- library folders and scans ----
function renderSources() {
  const list = $('sources');
  list.textContent = '';
  for (const source of S.sources) {
    const item = document.createElement('li');
    item.textContent = source.label + ' — ' + source.path + ' (' + source.status + ') ';
    const rescan = document.createElement('button');
    rescan.textContent = 'Rescan';
    rescan.className = 'rescan';
    rescan.onclick = function () { scanSource(source.id); };
    item.appendChild(rescan);
    list.appendChild(item);
  }
}
async function refreshSources() {
  const reply = await call('local_library_list_sources');
  S.sources = reply.sources || [];
  renderSources();
}
function renderScan(p) {
  const line = $('scan-status');
  if (!S.scan) { line.textContent = 'No scan yet'; return; }
  const done = S.scan.terminal;
  if (done) {
    const t = done.payload;
    line.textContent = t.phase === 'scan_complete'
      ? 'Scan complete: ' + t.total_tracks + ' tracks, ' + t.total_albums + ' albums, ' + t.failed_count + ' failed'
      : 'Scan ended: ' + t.phase;
  } else if (p) {
    line.textContent = 'Scanning (' + p.phase + '): ' + (p.current_file || 0) + ' of ' + (p.total_files || '?') +
      ' files, ' + (p.entries_seen || 0) + ' entries seen';
  } else {
    line.textContent = 'Scanning…';
  }
}
IPC.listen('local-core:scan-progress', function (e) {
  const p = e.payload || {};
  if (!S.scan) S.scan = { started: Date.now(), events: [], terminal: null };
  S.scan.events.push({ t: Date.now(), phase: p.phase, terminal: !!p.terminal });
  if (p.terminal && p.phase !== 'walk_complete') S.scan.terminal = { t: Date.now(), payload: p };
  renderScan(p);
});
async function scanSource(id, scanPath) {
  S.scan = { sourceId: id, started: Date.now(), events: [], terminal: null };
  renderScan();
  try {
    const args = { id: id };
    if (scanPath) args.scanPath = scanPath;
    S.scan.reply = await call('local_library_rescan_source', args);
  } catch (e) { /* shown */ }
  S.scan.answered = Date.now();
  await loadAlbums();
}
async function addSource() {
  const path = $('source-path').value.trim();
  if (!path) return;
  mark('add-source');
  const added = await call('local_library_add_source', { input: { path: path } });
  await refreshSources();
  await scanSource(added.source.id, added.scan_path);
}

// ---- album wall ----
function coverUrl(album) {
  const ref = album.folder_cover_hash || album.embedded_cover_hash || album.external_cover_hash;
  if (!ref || !S.proxyPort) return null;
  return 'http://127.0.0.1:' + S.proxyPort + '/cover/' + ref + '?size=thumb';
}
function renderAlbums() {
  const wall = $('albums');
  wall.textContent = '';
  // Each render counts its own covers: an image of an earlier render that loads late must not
  // count for this one.
  const covers = S.covers = { loaded: 0, failed: 0, expected: 0 };
  for (const album of S.albums) {
    const card = document.createElement('div');
    card.className = 'album';
    card.dataset.albumId = album.id;
    const url = coverUrl(album);
    if (url) {
      covers.expected++;
      const img = document.createElement('img');
      img.alt = 'cover';
      img.onload = function () { covers.loaded++; };
      img.onerror = function () { covers.failed++; };
      img.src = url;
      card.appendChild(img);
    } else {
      const none = document.createElement('div');
      none.className = 'no-cover';
      card.appendChild(none);
    }
    const title = document.createElement('div');
    title.className = 'album-title';
    title.textContent = album.title + ' — ' + album.artist_name;
    card.appendChild(title);
    card.onclick = function () { openAlbum(album.id); };
    wall.appendChild(card);
  }
}
async function loadAlbums() {
  if (!S.proxyPort) {
    try { S.proxyPort = await call('get_proxy_port'); } catch (e) { /* shown */ }
  }
  const reply = await whenNotBusy(function () { return call('local_library_get_albums', { params: { limit: 500 } }); });
  if (reply) S.albums = Array.isArray(reply) ? reply : (reply.albums || reply.items || []);
  // Before the catalogue is live after a start, the wall is painted from the last start's
  // snapshot; it is read again until the live catalogue answers.
  const provisional = S.albums.some(function (a) { return a.provisional; });
  if (reply && !S.firstAlbums) S.firstAlbums = { t: Date.now(), count: S.albums.length, provisional: provisional };
  $('albums-note').textContent = provisional ? 'From the last start, updating…' : '';
  renderAlbums();
  if (provisional) setTimeout(loadAlbums, 1000);
}
// A catalogue busy with its own upkeep or a scan asks to be asked again shortly.
async function whenNotBusy(command) {
  for (let attempt = 0; attempt < 40; attempt++) {
    try {
      return await command();
    } catch (e) {
      if (!/library_busy/.test(typeof e === 'string' ? e : JSON.stringify(e))) return null;
      await new Promise(function (done) { setTimeout(done, 500); });
    }
  }
  return null;
}
IPC.listen('local-core:catalog-changed', function () { if (S.scan && S.scan.answered) loadAlbums(); });

// ---- an album's tracks ----
async function openAlbum(id) {
  const reply = await call('local_library_get_album', { id: id });
  S.albumId = id;
  S.album = reply.album || reply;
  const tracks = reply.tracks || (reply.album && reply.album.tracks) || [];
  tracks.sort(function (a, b) {
    return (a.disc_number || 1) - (b.disc_number || 1) || (a.track_number || 0) - (b.track_number || 0);
  });
  S.tracks = tracks;
  S.index = -1;
  renderTracks();
}
async function saveTitle() {
  const title = $('edit-title').value.trim();
  const id = S.albumId;
  if (!id || !title) return;
  mark('edit', { id: id, title: title });
  S.lastEdit = await whenNotBusy(function () { return call('local_library_update_album', { id: id, title: title }); });
  if (!S.lastEdit) return;
  mark('edited', { id: id, title: title });
  await loadAlbums();
  mark('edited-listed', { id: id, title: title,
                          albums: S.albums.map(function (a) { return { id: a.id, title: a.title }; }) });
  await openAlbum(id);
}
function renderTracks() {
  $('album-title').textContent = S.album ? S.album.title + ' — ' + S.album.artist_name : 'Tracks';
  const list = $('tracks');
  list.textContent = '';
  S.tracks.forEach(function (track, i) {
    const item = document.createElement('li');
    item.textContent = track.title + ' (' + clock(track.duration) + ')';
    if (i === S.index) item.className = 'current';
    item.onclick = function () { playIndex(i); };
    list.appendChild(item);
  });
}

// ---- the player ----
function trackArgs(track) {
  return { title: track.title, artist: track.artist_name || track.artist || '', album: S.album ? S.album.title : '',
           durationSecs: Math.round(track.duration || 0) };
}
function formatId(track) { return /\.mp3$/i.test(track.file_path) ? 5 : 6; }
// The renderer reports its position every few seconds; in between the page counts on.
function shownPosition() {
  if (S.state !== 'PLAYING' || !S.positionAt) return S.position;
  return Math.min(S.position + (Date.now() - S.positionAt) / 1000, S.duration || Infinity);
}
function renderNow() {
  const track = currentTrack();
  $('now').textContent = track
    ? S.state + ' · ' + track.title + ' · ' + clock(shownPosition()) + ' / ' + clock(S.duration || track.duration) +
      ' · on ' + rendererName(S.rendererId)
    : S.state;
}
setInterval(renderNow, 500);
async function playIndex(i, rendererId) {
  const track = S.tracks[i];
  if (!track) return;
  S.rendererId = rendererId || $('renderer').value;
  S.index = i;
  S.nextQueued = -1;
  S.currentUri = null;
  S.state = 'LOADING';
  S.position = 0;
  S.positionAt = 0;
  S.duration = track.duration;
  S.playRequestedAt = Date.now();
  mark('play', { index: i, rendererId: S.rendererId });
  renderNow();
  renderTracks();
  try {
    S.lastPlay = await call('play_local_file', Object.assign({ filePath: track.file_path, rendererId: S.rendererId },
                                                             trackArgs(track)));
    mark('play-answered', { index: i });
  } catch (e) { S.state = 'ERROR'; renderNow(); }
}
// The next track is queued on the renderer while this one plays, when it takes SetNext.
async function queueNext() {
  const next = S.tracks[S.index + 1];
  const renderer = rendererById(S.rendererId);
  if (!next || S.nextQueued === S.index + 1 || !renderer || !renderer.avt_supports_set_next) return;
  S.nextQueued = S.index + 1;
  try {
    await call('set_next_uri', Object.assign({ rendererId: S.rendererId, uri: next.file_path, formatId: formatId(next) },
                                             trackArgs(next)));
    mark('queued', { index: S.index + 1 });
  } catch (e) { S.nextQueued = -2; }
}
function advancedOnDevice() {
  S.index++;
  S.nextQueued = -1;
  S.currentUri = null;
  S.duration = currentTrack().duration;
  mark('advanced', { index: S.index, how: 'setnext' });
  renderNow();
  renderTracks();
}
function ended() {
  if (S.group) return;
  mark('ended', { index: S.index });
  if (S.index + 1 < S.tracks.length) {
    mark('advanced', { index: S.index + 1, how: 'play' });
    playIndex(S.index + 1, S.rendererId);
  } else {
    S.state = 'STOPPED';
    renderNow();
  }
}
IPC.listen('transport-state-changed', function (e) {
  const p = e.payload || {};
  if (p.rendererId !== S.rendererId) return;
  const was = S.state;
  S.state = p.state;
  mark('state', { state: p.state, rendererId: p.rendererId });
  if (p.state === 'PLAYING' && was !== 'PLAYING') mark('playing', { index: S.index, rendererId: S.rendererId });
  renderNow();
  if (p.state === 'PLAYING') queueNext();
  // A renderer that stopped by itself at the end with nothing queued: play the next one.
  const nearEnd = S.duration > 0 && S.position >= S.duration - 3;
  if (p.state === 'STOPPED' && was === 'PLAYING' && nearEnd && S.nextQueued < 0 &&
      Date.now() - S.playRequestedAt > 3000) {
    ended();
  }
});
IPC.listen('renderer-position-changed', function (e) {
  const p = e.payload || {};
  if (p.rendererId !== S.rendererId || S.index < 0) return;
  if (Date.now() - S.playRequestedAt < 500) return;
  const moved = p.setnextOwner === 'device' || (S.currentUri && p.trackUri && p.trackUri !== S.currentUri);
  if (moved && S.nextQueued === S.index + 1) advancedOnDevice();
  if (p.trackUri) S.currentUri = p.trackUri;
  S.position = p.relTimeSecs;
  S.positionAt = Date.now();
  S.positions.push({ t: S.positionAt, rel: p.relTimeSecs, uri: p.trackUri });
  if (S.positions.length > 40) S.positions.shift();
  S.duration = p.trackDurationSecs || S.duration;
  if (p.transportState) S.state = p.transportState;
  renderNow();
});
IPC.listen('renderer-track-ended', function (e) {
  if ((e.payload || {}).rendererId === S.rendererId && Date.now() - S.playRequestedAt > 3000) ended();
});

// Answers whether the renderer took the command.
async function transport(name, args) {
  if (!S.rendererId) return false;
  mark(name);
  try {
    await call(name, Object.assign({ rendererId: S.rendererId }, args || {}));
    return true;
  } catch (e) { return false; }
}
async function pause() {
  const at = shownPosition();
  if (!(await transport('pause'))) return;
  S.position = at;
  S.positionAt = 0;
  S.state = 'PAUSED_PLAYBACK';
  renderNow();
}
async function stop() {
  if (!(await transport('stop'))) return;
  S.state = 'STOPPED';
  renderNow();
}
async function switchRenderer() {
  const target = $('renderer').value;
  if (!target || target === S.rendererId || S.index < 0) return;
  const from = S.rendererId;
  const at = Math.floor(shownPosition());
  mark('switch', { from: from, to: target, at: at });
  await transport('stop');
  await playIndex(S.index, target);
  if (at > 1) await transport('seek', { seconds: at });
}
async function playGroup() {
  const track = currentTrack();
  const members = [S.rendererId, $('partner').value].filter(function (id, i, all) { return id && all.indexOf(id) === i; });
  if (!track || members.length < 2 || !S.lastPlay) return;
  mark('group');
  S.group = { members: members };
  $('group-status').textContent = 'Starting group…';
  try {
    const results = await call('multizone_play', Object.assign({
      renderers: members.map(function (id) { return { renderer_id: id }; }),
      uri: S.lastPlay.proxyUrl, formatId: formatId(track) }, trackArgs(track)));
    S.group.results = results;
    S.lastGroupResults = results;
    $('group-status').textContent = 'Group: ' + results.map(function (r) {
      return rendererName(r.renderer_id || r.rendererId) + (r.success ? ' playing' : ' failed');
    }).join(', ');
  } catch (e) { $('group-status').textContent = 'Group failed'; }
}
async function stopGroup() {
  mark('ungroup');
  try { await call('multizone_stop'); } catch (e) { /* shown */ }
  S.group = null;
  $('group-status').textContent = 'Group stopped';
}

$('add-source').onclick = addSource;
$('save-title').onclick = saveTitle;
$('play-album').onclick = function () { playIndex(0); };
$('pause').onclick = pause;
$('resume').onclick = function () { transport('play'); };
$('stop').onclick = stop;
$('next').onclick = function () { if (S.index + 1 < S.tracks.length) playIndex(S.index + 1, S.rendererId); };
$('seek').onclick = function () { transport('seek', { seconds: parseClock($('seek-to').value) }); };
$('set-volume').onclick = function () { transport('set_volume', { volume: Number($('volume').value) }); };
$('switch').onclick = switchRenderer;
$('group').onclick = playGroup;
$('ungroup').onclick = stopGroup;

refreshRenderers();
setInterval(refreshRenderers, 3000);
refreshSources().catch(function () {});
loadAlbums();

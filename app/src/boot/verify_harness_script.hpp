#pragma once
// The fixed script of the IPC verification harness.

#include <string_view>

namespace corvane::verify_harness {

// Each native call races a 45 s time-out; each step is reported through `diagnostic_log_js`
// with the category "verify_ipc". Progress lives in session storage, so a navigation in the
// middle resumes the play phase.
inline constexpr std::string_view kHarnessScript = R"JS((async function(){
var ipc=window.__CORVANE_IPC__;if(!ipc||typeof ipc.invoke!=='function')return;
var PREFIX='__CORVANE_VERIFY_';
var RENDERER={id:'verify-renderer-127.0.0.1',ip:'127.0.0.1',name:'Corvane Verify Renderer'};
var CALIBRATION={filePath:'/usr/share/corvane/verify/calibration-30s-44100-16-2.wav',title:'Calibration',
  artist:'Corvane',album:'Verify',durationSecs:30,sampleRate:44100,bitDepth:16,channels:2};
function store(k,v){try{sessionStorage.setItem(PREFIX+k,v);}catch(e){}}
function stored(k){try{return sessionStorage.getItem(PREFIX+k);}catch(e){return null;}}
function sleep(ms){return new Promise(function(r){setTimeout(r,ms);});}
function call(cmd,args){return Promise.race([ipc.invoke(cmd,args||{}),new Promise(function(_,rej){
  setTimeout(function(){rej(new Error('ipc invoke timeout: '+cmd+' after '+45000+'ms'));},45000);})]);}
function report(step,ok,detail,extra){var data={step:step,ok:ok,detail:String(detail)};
  if(extra){for(var k in extra){data[k]=extra[k];}}
  try{var p=ipc.invoke('diagnostic_log_js',{level:ok?'info':'error',category:'verify_ipc',
    message:'[verify] '+step+':'+(ok?'PASS':'FAIL')+' '+String(detail),data:data});if(p&&p.catch)p.catch(function(){});}catch(e){}
  return ok;}
function patched(){return !!(window.__CORVANE_LOCAL_TRANSPORT_SPINE_PATCHED__||window.__CORVANE_LOCAL_TRANSPORT_SINK_PATCHED__);}
async function waitPatched(){for(var i=0;i<240;i++){if(patched())return true;await sleep(500);}return false;}
async function scalarAckProbe(){
  if(!await waitPatched())return report('scalar_ack_probe',false,'local transport patch flags never set');
  try{var r=await call('write_auth_json',{accessToken:'verify-dummy-access',refreshToken:'verify-dummy-refresh',
      userId:'verify-dummy-user',expiresAt:0});
    var ok=!!r&&r.ack===true&&r.handoff==='seed_credentials'&&r.written===false;
    return report('scalar_ack_probe',ok,ok?'scalar ack shape':'unexpected reply '+JSON.stringify(r));
  }catch(e){return report('scalar_ack_probe',false,e&&e.message||e);}}
async function playPhase(){
  try{var cfg=await call('get_ipc_transport_config',{});
    window.__CORVANE_TRANSPORT_PORT__=cfg&&(cfg.port||cfg.proxy_port)||window.__CORVANE_TRANSPORT_PORT__;
    if(cfg&&cfg.token)window.__CORVANE_TRANSPORT_TOKEN__=cfg.token;
    var args=Object.assign({rendererId:RENDERER.id,rendererIp:RENDERER.ip,rendererName:RENDERER.name},CALIBRATION);
    var played=await call('play_local_file',args);
    if(!report('2_play_uri',!!played&&played.success===true,played&&played.success===true?'playing':'no success'))return;
    var seen=false;for(var t=0;t<45000;t+=2000){try{var info=JSON.stringify(await call('get_transport_info',{rendererId:RENDERER.id})).toUpperCase();
      if(info.indexOf('PLAYING')>=0||info.indexOf('TRANSITIONING')>=0){seen=true;break;}}catch(e){}await sleep(2000);}
    if(!report('4_transport_playing',seen,seen?'playing':'never playing'))return;
    await call('pause',{rendererId:RENDERER.id});report('5_pause_tier1',true,'paused');
    var advanced=await call('play_local_file',args);
    report('6_advance_play_uri',!!advanced&&advanced.success===true,'advance probe');
    store('PLAY_DONE','1');
  }catch(e){report('play_phase',false,e&&e.message||e);}}
try{
  if(window.__CORVANE_SCALAR_ACK_PROBE__===true){await scalarAckProbe();return;}
  var deadline=Number(stored('WEDGE_DEADLINE_MS')||0);
  if((stored('WEDGE_DONE')==='1'||(deadline>0&&Date.now()>deadline))&&stored('PLAY_DONE')!=='1'){
    report('3_resume_play',true,'resuming play phase');await playPhase();return;}
  if(!await waitPatched()){report('1_local_transport_spine',false,'no local transport patch flag');return;}
  var config=await call('get_ipc_transport_config',{});
  var spine=!!config&&config.local_transport_enabled===true&&!!config.token&&patched();
  report('1_local_transport_spine',spine,spine?'spine ready':'spine not ready',
    {transport_port:config&&(config.port||config.proxy_port)||null,has_token:!!(config&&config.token)});
  if(!spine)return;
  if(window.__CORVANE_VERIFY_SKIP_AUTH_SEED__===true){report('3_auth_seed',true,'skipped');}
  else{var snap=window.__CORVANE_VERIFY_AUTH_SNAPSHOT__;
    if(!snap||snap.has_refresh_token!==true||snap.has_user_id!==true){report('3_auth_seed',false,'no auth snapshot');return;}
    var fresh=await call('ensure_fresh_token',{});
    if(!report('3_auth_seed',!!fresh&&!!fresh.access_token,fresh&&fresh.access_token?'fresh token':'no access token'))return;}
  var boot=Number(config&&config.app_boot_unix_ms||0);var until=(boot>0?boot:Date.now())+65000;
  store('WEDGE_DEADLINE_MS',String(until));report('3b_wedge_wait',true,'until '+until);
  while(Date.now()<until){await sleep(2000);report('3b_wedge_tick',true,'remaining_ms='+Math.max(0,until-Date.now()));}
  store('WEDGE_DONE','1');report('3c_wedge_elapsed',true,'wedge window elapsed');
  await playPhase();
}catch(e){report('harness',false,e&&e.message||e);}
})();)JS";

}  // namespace corvane::verify_harness

#include "supervision/webview_env_telemetry.hpp"

namespace corvane::webview_env_telemetry {

// Runs once per page (its global marks it) and swallows every error: a failing report must
// never disturb the shell it reports on.
std::string_view render_telemetry_script() {
  return R"JS((function(){try{
if(window.__CORVANE_RENDER_TELEMETRY__)return;window.__CORVANE_RENDER_TELEMETRY__=true;
var ipc=window.__CORVANE_IPC__;if(!ipc||typeof ipc.invoke!=='function')return;
function report(level,message,data){try{var p=ipc.invoke('diagnostic_log_js',{level:level,category:'render',message:message,data:data===undefined?null:data});if(p&&typeof p.catch==='function')p.catch(function(){});}catch(e){}}
try{var nav={url:String(location.href)};var entry=null;
try{var entries=performance.getEntriesByType('navigation');entry=entries&&entries.length?entries[0]:null;}catch(e){}
if(entry){var status=entry.responseStatus||0;nav.responseStatus=status?status:null;nav.transferSize=entry.transferSize||0;
nav.domContentLoadedMs=entry.domContentLoadedEventEnd||null;nav.loadEventEndMs=entry.loadEventEnd||null;
if(status===0&&(entry.transferSize||0)===0&&(entry.duration||0)===0)nav.navHint='navigation timing incomplete (possible error or cache)';}
report('info','webview first navigation finished',nav);}catch(e){}
try{var fp=null,fcp=null;try{performance.getEntriesByType('paint').forEach(function(p){if(p.name==='first-paint')fp=p.startTime;if(p.name==='first-contentful-paint')fcp=p.startTime;});}catch(e){}
var js=!!(window.__CORVANE_WEB_BUNDLE_SHA__||window.__GIT_SHA__||document.getElementById('root')||document.querySelector('.corvane-main'));
var storage={serviceWorker:'unsupported'};
try{localStorage.setItem('__corvane_render_probe__','1');localStorage.removeItem('__corvane_render_probe__');storage.localStorageAvailable=true;}
catch(e){storage.localStorageAvailable=false;storage.localStorageError=String(e&&e.message||e);}
try{storage.indexedDBAvailable=!!window.indexedDB;}catch(e){storage.indexedDBAvailable=false;storage.indexedDBError=String(e&&e.message||e);}
var env={jsInitialized:js,firstPaintMs:fp,firstContentfulPaintMs:fcp,readyState:document.readyState,title:document.title||null,storage:storage};
if(navigator.serviceWorker&&typeof navigator.serviceWorker.getRegistrations==='function'){
navigator.serviceWorker.getRegistrations().then(function(r){storage.serviceWorker=r.length?'registered:'+r.length:'none';report('info','webview web environment',env);},
function(e){storage.serviceWorker='error';storage.serviceWorkerError=String(e&&e.message||e);report('info','webview web environment',env);});
}else{report('info','webview web environment',env);}}catch(e){}
try{var records=[];var originalError=console.error,originalWarn=console.warn;
function text(a){if(typeof a==='string')return a;if(a&&typeof a==='object'&&a.message)return String(a.message);try{return String(a);}catch(e){return '';}}
function note(level,args){try{if(records.length>=20)return;var parts=[];for(var i=0;i<args.length;i++)parts.push(text(args[i]));records.push({level:level,msg:parts.join(' ').slice(0,400),t:Date.now()});}catch(e){}}
console.error=function(){note('error',arguments);return originalError.apply(console,arguments);};
console.warn=function(){note('warn',arguments);return originalWarn.apply(console,arguments);};
function onError(e){note('error',[e&&(e.message||e.error)||'window error']);}
function onRejection(e){note('error',[e&&e.reason||'unhandled rejection']);}
window.addEventListener('error',onError);window.addEventListener('unhandledrejection',onRejection);
setTimeout(function(){try{console.error=originalError;console.warn=originalWarn;
window.removeEventListener('error',onError);window.removeEventListener('unhandledrejection',onRejection);
if(records.length)report('warn','webview console errors (first 10s)',{count:records.length,events:records});
else report('info','webview console errors (first 10s)',{count:0});}catch(e){}},10000);}catch(e){}
}catch(e){}})();)JS";
}

}  // namespace corvane::webview_env_telemetry

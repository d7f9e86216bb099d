#include "tunnel/html.h"

#include <re2/re2.h>

#include <algorithm>

#include "tunnel/policy.h"
#include "tunnel/rewrite.h"

namespace tunnel {

namespace {

// The page shim: maps the URLs the page hands to fetch, XMLHttpRequest, EventSource,
// WebSocket, the history API and element URL properties below the ticket, and gives the page
// storage and cookies where the browser refuses them (an opaque origin): its local storage and
// cookies start from what the relay keeps for the ticket (the state put in for ST) and go back
// there as they change; its session storage lasts in the tab's name across reloads; an
// Authorization it sets travels as X-Tunnel-Authorization. Scripts read the address through
// __kvLoc and __kvLocation (see the script rewriter) as the app would see it on its own origin. CSS that
// scripts set (inline styles, style elements, constructed sheets) gets the ticket in front of
// its root URLs; an external SVG sprite, which an opaque origin may not reference, is
// fetched and its symbols put in the page; service and shared workers, refused there, are
// absent (so a dev client falls back to its own ping). A computed import() specifier comes
// through __kvImp and is mapped as every other URL.
constexpr std::string_view kShim = R"JS(<script>(function(){if(window.__kvTunnel)return;window.__kvTunnel=1;var ST=/*state*/null;
var LN='location',L=window[LN],dp=Object.defineProperty,F0=window.fetch,mt=/^(.*\/t\/([A-Za-z0-9_-]{32}))(?=\/|$)/.exec(L.pathname),B=mt&&mt[1],TK=mt&&mt[2],API=mt&&B.slice(0,B.length-35)+'/api/tunnel/page/'+TK,AUTH='X-Tunnel-Authorization',LIM=2097152;
function vp(p){return p===B?'/':p.indexOf(B+'/')===0?p.slice(B.length):p}
var Q,CH=Promise.resolve(),CKP=null,QT=0,jar=[];function QN(){Q={set:{},del:[],clear:false,cookies:[]}}QN();
function send(keep){clearTimeout(QT);QT=0;if(!API||!F0||!(Q.clear||Q.del.length||Q.cookies.length||Object.keys(Q.set).length))return CH;var ck=Q.cookies.length,b=JSON.stringify({path:vp(L.pathname),set:Q.set,del:Q.del,clear:Q.clear,cookies:Q.cookies});QN();
var p=CH=CH.then(function(){return F0.call(window,API,{method:'POST',body:b,keepalive:!!keep&&b.length<60000,credentials:'omit',headers:{'Content-Type':'text/plain'}})}).then(function(r){return r.json()}).then(function(j){if(j&&typeof j.cookie=='string')setJar(j.cookie)},function(){});
if(ck){CKP=p;p.then(function(){if(CKP===p)CKP=null})}return p}
function later(){if(!QT)QT=setTimeout(send,20)}
function bl(t){return /^[\x00-\x7f]*$/.test(t)?t.length:unescape(encodeURIComponent(t)).length}
function mem(seed,save){var d=new Map(),n=0;if(seed)Object.keys(seed).forEach(function(k){var v=String(seed[k]);d.set(k,v);n+=bl(k)+bl(v)});
function put(k,v){var m=n-(d.has(k)?bl(k)+bl(d.get(k)):0)+bl(k)+bl(v);if(save&&m>LIM)throw new DOMException("Failed to execute 'setItem' on 'Storage': Setting the value of '"+k+"' exceeded the quota.",'QuotaExceededError');d.set(k,v);n=m;if(save)save('set',k,v)}
function del(k){if(d.has(k)){n-=bl(k)+bl(d.get(k));d.delete(k)}if(save)save('del',k)}
var s={getItem:function(k){k=String(k);return d.has(k)?d.get(k):null},setItem:function(k,v){put(String(k),String(v))},removeItem:function(k){del(String(k))},clear:function(){d.clear();n=0;if(save)save('clear')},key:function(i){var a=Array.from(d.keys());return i>=0&&i<a.length?a[i]:null}};
Object.defineProperty(s,'length',{configurable:true,get:function(){return d.size}});
if(typeof Proxy!='function')return s;
return new Proxy(s,{get:function(t,k){if(typeof k!='string'||k in t)return t[k];return d.has(k)?d.get(k):undefined},set:function(t,k,v){if(typeof k!='string'||k in t)t[k]=v;else put(k,String(v));return true},deleteProperty:function(t,k){del(String(k));return true},has:function(t,k){return k in t||d.has(String(k))},ownKeys:function(){return Array.from(d.keys())},getOwnPropertyDescriptor:function(t,k){if(d.has(k))return{value:d.get(k),writable:true,enumerable:true,configurable:true}}})}
var WD=Object.getOwnPropertyDescriptor(window,'name'),ENV=null,ES=0;
function envSave(){clearTimeout(ES);ES=0;try{var k=Object.keys(ENV.s);while(k.length>4)delete ENV.s[k.shift()];WD.set.call(window,'\u2063kv:'+JSON.stringify(ENV))}catch(e){}}
if(TK&&WD&&WD.get&&WD.set&&WD.configurable)try{var wn=WD.get.call(window);ENV=wn.slice(0,4)=='\u2063kv:'?JSON.parse(wn.slice(4)):{n:wn,s:{}};if(!ENV||typeof ENV.s!='object'||typeof ENV.n!='string')ENV={n:'',s:{}};dp(window,'name',{configurable:true,enumerable:WD.enumerable,get:function(){return ENV.n},set:function(v){ENV.n=String(v);envSave()}});addEventListener('pagehide',function(){if(ES)envSave()})}catch(e){ENV=null}
var SAVE={localStorage:API&&function(op,k,v){if(op=='clear'){var c=Q.cookies;QN();Q.cookies=c;Q.clear=true}else if(op=='set')Q.set[k]=v;else{delete Q.set[k];Q.del.push(k)}later()},
sessionStorage:ENV&&function(op,k,v){var o=ENV.s[TK];if(!o||op=='clear'){delete ENV.s[TK];o=ENV.s[TK]={}}if(op=='set')o[k]=v;else if(op=='del')delete o[k];if(!ES)ES=setTimeout(envSave,0)}},
SEED={localStorage:ST&&ST.l,sessionStorage:ENV&&ENV.s[TK]};
['localStorage','sessionStorage'].forEach(function(n){try{var x=window[n];x.setItem('__kv_t','1');x.removeItem('__kv_t')}catch(e){try{var m=mem(SEED[n],SAVE[n]);dp(window,n,{configurable:true,enumerable:true,get:function(){return m}})}catch(e2){}}});
if(API){addEventListener('beforeunload',function(){send(true)});addEventListener('pagehide',function(){send(true)});document.addEventListener('visibilitychange',function(){if(document.visibilityState=='hidden')send(true)})}
function setJar(t){jar=[];String(t).split(';').forEach(function(p){var i=p.indexOf('=');if(i>0)jar.push([p.slice(0,i).trim(),p.slice(i+1).trim()])})}
if(ST&&typeof ST.c=='string')setJar(ST.c);
try{document.cookie}catch(e){try{dp(document,'cookie',{configurable:true,get:function(){return jar.map(function(p){return p[0]+'='+p[1]}).join('; ')},set:function(v){v=String(v);var a=v.split(';'),i=a[0].indexOf('=');if(i<1)return;var nm=a[0].slice(0,i).trim(),gone=false;
for(var j=1;j<a.length;j++){var t=a[j].trim().toLowerCase();if(t=='httponly')return;if(t.indexOf('max-age=')==0&&parseInt(t.slice(8),10)<=0)gone=true;if(t.indexOf('expires=')==0&&Date.parse(a[j].trim().slice(8))<=Date.now())gone=true}
jar=jar.filter(function(p){return p[0]!=nm});if(!gone)jar.push([nm,a[0].slice(i+1).trim()]);if(API){Q.cookies.push(v);later()}}})}catch(e2){}}
try{navigator.serviceWorker}catch(e){try{delete Navigator.prototype.serviceWorker}catch(e2){}}
if(window.origin==='null')try{delete window.SharedWorker}catch(e){}
if(!mt)return;var WS=L.protocol=='https:'?'wss:':'ws:';
function pre(p){return p===B||p.indexOf(B+'/')===0?p:B+p}
function root(u){var x;try{x=new URL(u,L.href)}catch(e){return pre(u)}return pre(x.pathname)+x.search+x.hash}
function map(u,ws){if(typeof URL=='function'&&u instanceof URL)u=u.href;if(typeof u!='string'||!u)return u;
if(u[0]=='/'&&u[1]!='/'){var p=root(u);return ws?WS+'//'+L.host+p:p}
if(/^(https?|wss?):\/\//.test(u.slice(0,8).toLowerCase())||u.slice(0,2)=='//'){var x;try{x=new URL(u,L.href)}catch(e){return u}
var own=x.protocol=='ws:'||x.protocol=='wss:',tail=pre(x.pathname)+x.search+x.hash;
if(x.host==L.host)return(L.protocol=='https:'&&(ws||own)?'wss:':x.protocol)+'//'+L.host+tail;
var h=x.hostname;if(ws&&(h==L.hostname||h=='localhost'||h=='127.0.0.1'||h=='[::1]'||h=='::1'))return WS+'//'+L.host+tail}
return u}
function same(u){try{return new URL(u,L.href).host==L.host}catch(e){return false}}
try{dp(window,'__kvImp',{configurable:true,value:function(u){try{return map(u)}catch(e){return u}}})}catch(e){}
function isU(v){return typeof v=='string'||(typeof URL=='function'&&v instanceof URL)}
function mapT(v){return typeof TrustedScriptURL=='function'&&v instanceof TrustedScriptURL?map(String(v)):isU(v)?map(v):v}
function vh(h){if(!h)return h;var x;try{x=new URL(h,L.href)}catch(e){return h}return x.host==L.host?x.protocol+'//'+x.host+vp(x.pathname)+x.search+x.hash:h}
var LO={assign:function(u){L.assign(map(u))},replace:function(u){L.replace(map(u))},reload:function(){L.reload()},toString:function(){return vh(L.href)}};
['protocol','host','hostname','port','search','hash'].forEach(function(k){dp(LO,k,{enumerable:true,get:function(){return L[k]},set:function(v){L[k]=v}})});
['origin','ancestorOrigins'].forEach(function(k){dp(LO,k,{enumerable:true,get:function(){return L[k]}})});
dp(LO,'href',{enumerable:true,get:function(){return vh(L.href)},set:function(v){L.href=map(String(v))}});
dp(LO,'pathname',{enumerable:true,get:function(){return vp(L.pathname)},set:function(v){v=String(v);L.pathname=pre(v[0]=='/'?v:'/'+v)}});
function win(o){return o===window||o===document}
try{dp(window,'__kvLoc',{configurable:true,get:function(){return LO},set:function(v){L.href=map(String(v))}});
dp(Object.prototype,'__kvLocation',{configurable:true,get:function(){return win(this)?LO:this[LN]},set:function(v){if(win(this))L.href=map(String(v));else this[LN]=v}})}catch(e){}
function noAuth(h){var x=new Headers(h);if(!x.has('authorization'))return null;x.set(AUTH,x.get('authorization'));x.delete('authorization');return x}
var F=window.fetch;if(F)window.fetch=function(r,o){var s=false;try{if(isU(r)){r=map(r);s=same(r);if(o&&o.credentials=='include'&&s)o=Object.assign({},o,{credentials:'omit'});if(s&&o&&o.headers){var h=noAuth(o.headers);if(h)o=Object.assign({},o,{headers:h})}}else if(r&&r.url){var n=map(r.url),c=(o&&o.credentials)||r.credentials;s=same(n);var inc=c=='include'&&s,h2=s&&noAuth(o&&o.headers?o.headers:r.headers);if(n!==r.url||inc||h2){o=Object.assign({},o||{});if(inc)o.credentials='omit';if(h2)o.headers=h2;if(n!==r.url)r=new Request(n,r)}}}catch(e){}
var a=this,go=function(){var q=F.call(a,r,o);return s?q.then(function(res){try{var k=res.headers.get('X-Tunnel-Cookie');if(k!==null)setJar(k)}catch(e){}return res}):q},w=s&&(Q.cookies.length?send():CKP);return w?w.then(go,go):go()};
var X=window.XMLHttpRequest;if(X){var xo=X.prototype.open,xs=X.prototype.send,xh=X.prototype.setRequestHeader;X.prototype.open=function(m,u){var a=Array.prototype.slice.call(arguments);try{a[1]=map(u);this.__kvS=same(a[1])}catch(e){}return xo.apply(this,a)};X.prototype.setRequestHeader=function(n,v){try{if(this.__kvS&&String(n).toLowerCase()=='authorization')n=AUTH}catch(e){}return xh.call(this,n,v)};X.prototype.send=function(){try{if(this.__kvS){if(this.withCredentials)this.withCredentials=false;this.addEventListener('readystatechange',function(){if(this.readyState==2)try{var k=this.getResponseHeader('X-Tunnel-Cookie');if(k!==null)setJar(k)}catch(e){}})}}catch(e){}return xs.apply(this,arguments)}}
var E=window.EventSource;if(E){var NE=function(u,o){u=map(u);if(o&&o.withCredentials&&same(u))o=Object.assign({},o,{withCredentials:false});return o===undefined?new E(u):new E(u,o)};NE.prototype=E.prototype;['CONNECTING','OPEN','CLOSED'].forEach(function(k){NE[k]=E[k]});window.EventSource=NE}
var W=window.WebSocket;if(W){var NW=function(u,p){u=map(u,1);return p!==undefined?new W(u,p):new W(u)};NW.prototype=W.prototype;['CONNECTING','OPEN','CLOSING','CLOSED'].forEach(function(k){NW[k]=W[k]});window.WebSocket=NW}
var WK=window.Worker;if(WK){var NK=function(u,o){u=mapT(u);try{var x=new URL(String(u),L.href);if(window.origin==='null'&&x.host==L.host&&/^https?:$/.test(x.protocol)){var c=JSON.stringify(x.href),b='('+wks+')('+JSON.stringify([B,L.protocol+'//'+L.host,vh(x.href)])+');'+(o&&o.type=='module'?'await import('+c+');':'importScripts('+c+');');return new WK('data:text/javascript,'+encodeURIComponent(b),o)}}catch(e){}return o===undefined?new WK(u):new WK(u,o)};NK.prototype=WK.prototype;window.Worker=NK}
function wks(a){var B=a[0],O=a[1],V=a[2],g=self,dp=Object.defineProperty,WO=O.replace(/^http/,'ws');
function pre(p){return p===B||p.indexOf(B+'/')===0?p:B+p}
function map(u,ws){if(typeof URL=='function'&&u instanceof URL)u=u.href;if(typeof u!='string'||!u)return u;var x;try{x=new URL(u,V)}catch(e){return u}var o=x.protocol+'//'+x.host,h=x.hostname,t=pre(x.pathname)+x.search+x.hash;
if(o==O||o==WO)return(ws?WO:O)+t;if(ws&&(h=='localhost'||h=='127.0.0.1'||h=='[::1]'))return WO+t;return u}
var LO=new URL(V);try{dp(g,'__kvLoc',{configurable:true,get:function(){return LO}});dp(Object.prototype,'__kvLocation',{configurable:true,get:function(){return this===g?LO:this['location']},set:function(v){this['location']=v}});dp(g,'__kvImp',{configurable:true,value:function(u){try{return map(u)}catch(e){return u}}})}catch(e){}
function own(u){try{var x=new URL(u,V);return x.protocol+'//'+x.host==O}catch(e){return false}}
var F=g.fetch;if(F)g.fetch=function(r,o){try{if(typeof r=='string'||r instanceof URL)r=map(r);if(o&&o.headers&&own(typeof r=='string'?r:r.url)){var h=new Headers(o.headers);if(h.has('authorization')){h.set('X-Tunnel-Authorization',h.get('authorization'));h.delete('authorization');o=Object.assign({},o,{headers:h})}}}catch(e){}return F.call(this,r,o)};
var R=g.Request;if(R){var NR=function(i,o){try{if(typeof i=='string'||i instanceof URL)i=map(i)}catch(e){}return new R(i,o)};NR.prototype=R.prototype;g.Request=NR}
var X=g.XMLHttpRequest;if(X){var xo=X.prototype.open,xh=X.prototype.setRequestHeader;X.prototype.open=function(m,u){var a=Array.prototype.slice.call(arguments);try{a[1]=map(u);this.__kvS=own(a[1])}catch(e){}return xo.apply(this,a)};X.prototype.setRequestHeader=function(n,v){try{if(this.__kvS&&String(n).toLowerCase()=='authorization')n='X-Tunnel-Authorization'}catch(e){}return xh.call(this,n,v)}}
var I=g.importScripts;if(I)g.importScripts=function(){return I.apply(g,Array.prototype.map.call(arguments,function(u){try{return map(String(u))}catch(e){return u}}))};
var E=g.EventSource;if(E){var NE=function(u,o){u=map(u);return o===undefined?new E(u):new E(u,o)};NE.prototype=E.prototype;g.EventSource=NE}
var W=g.WebSocket;if(W){var NW=function(u,p){u=map(u,1);return p!==undefined?new W(u,p):new W(u)};NW.prototype=W.prototype;['CONNECTING','OPEN','CLOSING','CLOSED'].forEach(function(k){NW[k]=W[k]});g.WebSocket=NW}}
var WO=window.open;if(WO)window.open=function(u){var a=Array.prototype.slice.call(arguments);try{if(isU(u))a[0]=map(u)}catch(e){}return WO.apply(this,a)};
var NB=navigator.sendBeacon;if(NB)navigator.sendBeacon=function(u){var a=Array.prototype.slice.call(arguments);try{a[0]=map(u)}catch(e){}return NB.apply(navigator,a)};
['pushState','replaceState'].forEach(function(n){var f=history[n];if(!f)return;history[n]=function(s,t,u){var a=arguments.length>2;try{flush()}catch(e){}try{if(isU(u))u=map(u)}catch(e){}try{return a?f.call(this,s,t,u):f.call(this,s,t)}catch(e){try{return f.call(this,s,t)}catch(e2){}}}});
[['HTMLScriptElement','src'],['HTMLImageElement','src'],['HTMLSourceElement','src'],['HTMLMediaElement','src'],['HTMLIFrameElement','src'],['HTMLLinkElement','href'],['HTMLFormElement','action'],['HTMLButtonElement','formAction'],['HTMLInputElement','formAction']].forEach(function(e){try{var C=window[e[0]];if(!C)return;var d=Object.getOwnPropertyDescriptor(C.prototype,e[1]);if(!d||!d.set)return;dp(C.prototype,e[1],{configurable:true,enumerable:d.enumerable,get:d.get,set:function(v){var w=v;try{w=mapT(v)}catch(x){}if(w!==v)try{return d.set.call(this,w)}catch(x){}d.set.call(this,v)}})}catch(x){}});
['HTMLAnchorElement','HTMLAreaElement'].forEach(function(n){try{var C=window[n];if(!C)return;var P=C.prototype,h=Object.getOwnPropertyDescriptor(P,'href'),pn=Object.getOwnPropertyDescriptor(P,'pathname');if(!h||!h.get||!h.set)return;
dp(P,'href',{configurable:true,enumerable:h.enumerable,get:function(){return vh(h.get.call(this))},set:function(v){var w=v;try{w=mapT(v)}catch(x){}h.set.call(this,w)}});
if(pn&&pn.get)dp(P,'pathname',{configurable:true,enumerable:pn.enumerable,get:function(){var p=pn.get.call(this);try{return same(h.get.call(this))?vp(p):p}catch(x){return p}},set:pn.set});
P.toString=function(){return this.href}}catch(x){}});
var SA=Element.prototype.setAttribute,TAGS={SCRIPT:'src',IMG:'src',VIDEO:'src',AUDIO:'src',SOURCE:'src',IFRAME:'src',LINK:'href',A:'href',AREA:'href',FORM:'action',BUTTON:'formaction',INPUT:'formaction'};
Element.prototype.setAttribute=function(n,v){var w=v;try{var a=String(n).toLowerCase(),t=this.tagName;if(TAGS[t]===a||(a=='poster'&&t=='VIDEO'))w=mapT(v)}catch(e){}if(w!==v)try{return SA.call(this,n,w)}catch(e){}return SA.call(this,n,v)};
function css(t){return typeof t=='string'&&/url\(|@import/i.test(t)?t.replace(/(url\(\s*["']?|@import\s*["'])(\/(?!\/)[^"')]*)/gi,function(m,a,p){return a+pre(p)}):t}
var CS=window.CSSStyleSheet&&CSSStyleSheet.prototype;if(CS)['insertRule','replace','replaceSync'].forEach(function(n){var f=CS[n];if(f)CS[n]=function(t){var a=Array.prototype.slice.call(arguments);try{a[0]=css(t)}catch(e){}return f.apply(this,a)}});
var SP={},box,XL='http://www.w3.org/1999/xlink';
function sprite(u){try{var h=u.getAttribute('href');if(h==null)h=u.getAttributeNS(XL,'href');if(!h||h[0]=='#'||!F)return;var x=new URL(map(h),L.href),k=x.href.split('#')[0];if(x.host!=L.host||x.hash.length<2)return;
SP[k]=SP[k]||F.call(window,k).then(function(r){return r.ok?r.text():''}).then(function(t){var s=new DOMParser().parseFromString(t,'image/svg+xml').documentElement;if(!s||s.nodeName!='svg')return;if(!box){box=document.createElementNS('http://www.w3.org/2000/svg','svg');SA.call(box,'aria-hidden','true');SA.call(box,'style','position:absolute;width:0;height:0;overflow:hidden');(document.body||document.documentElement).appendChild(box)}while(s.firstChild)box.appendChild(document.adoptNode(s.firstChild))});
SP[k].then(function(){SA.call(u,'href',x.hash)},function(){})}catch(e){}}
var early=document.readyState=='loading',ABS=[['A','href'],['AREA','href'],['BASE','href'],['FORM','action'],['BUTTON','formaction'],['INPUT','formaction']];
function abs(n){for(var i=0;i<ABS.length;i++){if(n.nodeName!=ABS[i][0])continue;var a=ABS[i][1],v=n.getAttribute(a);if(v&&/^\.\.?\//.test(v))try{var x=new URL(v,n.baseURI);if(x.host==L.host)SA.call(n,a,x.pathname+x.search+x.hash)}catch(e){}}}
function rules(l){for(var i=0;i<l.length;i++){var x=l[i];try{if(x.cssRules)rules(x.cssRules);var d=x.style;if(d)for(var j=0;j<d.length;j++){var p=d[j],v=d.getPropertyValue(p);if(v.indexOf('url(')>=0){var w=css(v);if(w!==v)d.setProperty(p,w,d.getPropertyPriority(p))}}}catch(e){}}}
function fix(n){if(n.nodeType!=1)return;var t=n.nodeName;if(early)abs(n);if(t=='use')sprite(n);else if(t=='STYLE'||t=='style'){var c=n.textContent,y=css(c),s=n.sheet,r;if(y!==c){try{r=s&&s.cssRules}catch(e){}if(r&&!/@import/i.test(c))rules(r);else n.textContent=y}}var v=n.getAttribute('style');if(v&&v.indexOf('url(')>=0){var w=css(v);if(w!==v)SA.call(n,'style',w)}}
function walk(n){if(n.nodeType!=1)return;fix(n);if(n.firstElementChild)for(var l=n.querySelectorAll(early?'use,style,[style*="url("],a[href],area[href],base[href],form[action],[formaction]':'use,style,[style*="url("]'),i=0;i<l.length;i++)fix(l[i])}
var SN=Element.prototype.setAttributeNS;if(SN)Element.prototype.setAttributeNS=function(){var r=SN.apply(this,arguments);if(this.nodeName=='use')sprite(this);return r};
function seen(ms){for(var i=0;i<ms.length;i++){var m=ms[i],t=m.target;try{if(m.type=='childList'){if(t.nodeName=='STYLE'||t.nodeName=='style')fix(t);for(var j=0;j<m.addedNodes.length;j++)walk(m.addedNodes[j])}else fix(m.type=='attributes'?t:t.parentNode||t)}catch(e){}}}
var MO=window.MutationObserver&&new MutationObserver(seen);function flush(){if(MO)seen(MO.takeRecords())}
if(MO)MO.observe(document,{subtree:true,childList:true,characterData:true,attributes:true,attributeFilter:['style','href']});
if(early)document.addEventListener('readystatechange',function(){if(document.readyState!='loading'&&early){flush();early=false}});
})();</script>)JS";

constexpr size_t kMetaLook = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool nameEnd(char c) { return c == ' ' || c == '/' || c == '>' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool namedAt(std::string_view page, size_t i, std::string_view name) {
  if (i + name.size() > page.size()) return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (lower(page[i + k]) != name[k]) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The first ">" at or after `from` that is not inside a quoted attribute value, or npos.
size_t openTagEnd(std::string_view page, size_t from) {
  char quote = 0;
  for (size_t i = from; i < page.size(); ++i) {
    char c = page[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Hands the page over in pieces, copying nothing until the first piece that changes.
class segmentWriter {
 public:
  segmentWriter(std::string_view page, size_t prefixLen, size_t limit)
      : page_(page), prefixLen_(prefixLen), limit_(limit) {}

  // Raises the limit by n bytes (the prelude of a changed script, which does not count).
  void allow(size_t n) { limit_ += n; }
  // The room left for new text.
  int64_t budget() const {
    return static_cast<int64_t>(limit_) - static_cast<int64_t>(changed_ ? out_.size() : last_);
  }
  // The piece of the page from last to `end`, as `text`; false when the limit would be passed.
  bool hand(size_t end, std::string_view text) {
    std::string_view old = page_.substr(last_, end - last_);
    if (!changed_ && text == old) {
      last_ = end;
      return true;
    }
    if (!changed_) {
      changed_ = true;
      out_.reserve(std::min(page_.size() + 4 * prefixLen_, limit_));
      out_.append(page_.substr(0, last_));
    }
    if (out_.size() + text.size() > limit_) return false;
    out_.append(text);
    last_ = end;
    return true;
  }
  size_t last() const { return last_; }
  bool changed() const { return changed_; }
  std::string take() { return std::move(out_); }

 private:
  std::string_view page_;
  size_t prefixLen_, limit_;
  size_t last_ = 0;
  bool changed_ = false;
  std::string out_;
};

const RE2& urlAttrRe() {
  static const RE2 re(R"re((?i)(\s(?:src|href|action|poster|formaction)\s*=\s*)(["'])/([^/"'][^"']*)?(["']))re");
  return re;
}
const RE2& srcsetRe() {
  static const RE2 re(R"re((?i)(\ssrcset\s*=\s*)(["'])([^"']*)(["']))re");
  return re;
}
const RE2& styleRe() {
  static const RE2 re(R"re((?i)(\sstyle\s*=\s*)(?:"([^"]*)"|'([^']*)'))re");
  return re;
}
const RE2& srcAttrRe() {
  static const RE2 re(R"re((?i)\ssrc\s*=)re");
  return re;
}
const RE2& typeAttrRe() {
  static const RE2 re(R"re((?i)\stype\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]*)))re");
  return re;
}

// One pass of a pattern over text: each match's replacement, or the match itself when
// `change` leaves it; false when the result would pass the limit.
template <int N, class F>
bool pass(const RE2& re, std::string_view text, size_t limit, std::string& out, F change) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[N + 1];
  size_t pos = 0, copied = 0;
  std::string result;
  bool any = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, N + 1)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    std::optional<std::string> replaced = change(m);
    if (replaced) {
      if (!any) result.reserve(std::min(limit, text.size() + 64));
      any = true;
      result.append(text.substr(copied, start - copied));
      result.append(*replaced);
      copied = end;
      if (result.size() > limit) return false;
    }
    pos = end > start ? end : end + 1;
  }
  if (!any) {
    if (text.size() > limit) return false;
    out.assign(text);
    return true;
  }
  result.append(text.substr(copied));
  if (result.size() > limit) return false;
  out = std::move(result);
  return true;
}

std::string_view piece(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

}  // namespace

bool tunnelRewriteSrcsetValue(std::string_view value, std::string_view prefix, size_t limit, std::string& out) {
  if (value.find('/') == std::string_view::npos) {
    out.assign(value);
    return true;
  }
  std::string result;
  bool changed = false;
  size_t copied = 0, i = 0;
  const size_t n = value.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < n) {
    while (i < n && (value[i] == ',' || space(value[i]))) ++i;
    if (i >= n) break;
    size_t start = i;
    bool data = namedAt(value, i, "data:");
    while (i < n && !space(value[i]) && (data || value[i] != ',')) ++i;
    std::string_view url = value.substr(start, i - start);
    if (tunnelCandidate(url)) {
      if (!changed) {
        changed = true;
        result.reserve(std::min(limit, n + 2 * prefix.size()));
      }
      result.append(value.substr(copied, start - copied));
      result.append(prefix);
      copied = start + 1;
      if (result.size() > limit) return false;
    }
    while (i < n && value[i] != ',') ++i;
  }
  if (!changed) {
    out.assign(value);
    return value.size() <= limit;
  }
  result.append(value.substr(copied));
  if (result.size() > limit) return false;
  out = std::move(result);
  return true;
}

bool tunnelRewriteHTMLAttrs(std::string_view markup, std::string_view prefix, size_t limit, std::string& out) {
  std::string one;
  bool ok = pass<4>(urlAttrRe(), markup, limit, one, [&](re2::StringPiece* m) -> std::optional<std::string> {
    if (piece(m[2]) != piece(m[4])) return std::nullopt;
    std::string value = "/" + std::string(piece(m[3]));
    if (tunnelAlreadyPrefixed(value)) return std::nullopt;
    return std::string(piece(m[1])) + std::string(piece(m[2])) + std::string(prefix) + std::string(piece(m[3])) +
           std::string(piece(m[4]));
  });
  if (!ok) return false;
  std::string two;
  if (lowered(one).find("srcset") != std::string::npos) {
    bool failed = false;
    ok = pass<4>(srcsetRe(), one, limit, two, [&](re2::StringPiece* m) -> std::optional<std::string> {
      if (piece(m[2]) != piece(m[4])) return std::nullopt;
      std::string v;
      if (!tunnelRewriteSrcsetValue(piece(m[3]), prefix, limit, v)) {
        failed = true;
        return std::nullopt;
      }
      if (v == piece(m[3])) return std::nullopt;
      return std::string(piece(m[1])) + std::string(piece(m[2])) + v + std::string(piece(m[4]));
    });
    if (!ok || failed) return false;
  } else {
    two = std::move(one);
  }
  if (lowered(two).find("url(") != std::string::npos) {
    bool failed = false;
    ok = pass<3>(styleRe(), two, limit, out, [&](re2::StringPiece* m) -> std::optional<std::string> {
      bool dq = m[2].data() != nullptr;
      std::string_view v = dq ? piece(m[2]) : piece(m[3]);
      std::optional<std::string> css;
      if (!tunnelRewriteCSSBounded(v, prefix, limit, css)) {
        failed = true;
        return std::nullopt;
      }
      if (!css) return std::nullopt;
      std::string q = dq ? "\"" : "'";
      return std::string(piece(m[1])) + q + *css + q;
    });
    return ok && !failed;
  }
  out = std::move(two);
  return true;
}

bool htmlTagMatches(std::string_view page, size_t i, std::string_view name) {
  if (i >= page.size() || page[i] != '<') return false;
  if (!namedAt(page, i + 1, name)) return false;
  size_t after = i + 1 + name.size();
  return after < page.size() && nameEnd(page[after]);
}

int64_t htmlFindCloseTag(std::string_view page, size_t start, std::string_view name) {
  for (size_t i = page.find("</", start); i != std::string_view::npos; i = page.find("</", i + 1)) {
    if (!namedAt(page, i + 2, name)) continue;
    size_t after = i + 2 + name.size();
    if (after == page.size() || nameEnd(page[after])) return static_cast<int64_t>(i);
  }
  return -1;
}

bool htmlScriptIsJS(std::string_view openTag) {
  re2::StringPiece tag(openTag.data(), openTag.size());
  if (RE2::PartialMatch(tag, srcAttrRe())) return false;
  re2::StringPiece m[4];
  if (!typeAttrRe().Match(tag, 0, tag.size(), RE2::UNANCHORED, m, 4)) return true;
  std::string_view v = m[1].data() ? piece(m[1]) : m[2].data() ? piece(m[2]) : piece(m[3]);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n' || v.front() == '\f'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n' || v.back() == '\f'))
    v.remove_suffix(1);
  std::string t = lowered(v);
  for (std::string_view js : {"", "module", "text/javascript", "text/ecmascript", "application/javascript",
                              "application/ecmascript", "application/x-javascript"})
    if (t == js) return true;
  return false;
}

int64_t tunnelShimInsertPos(std::string_view page) {
  if (page.find("window.__kvTunnel") != std::string_view::npos) return -1;
  int64_t fallback = -1;
  for (size_t i = page.find('<'); i != std::string_view::npos; i = page.find('<', i + 1)) {
    if (page.substr(i, 4) == "<!--") {
      size_t end = page.find("-->", i + 4);
      if (end == std::string_view::npos) return fallback;
      i = end + 2;
      continue;
    }
    if (htmlTagMatches(page, i, "head")) {
      size_t end = openTagEnd(page, i + 5);
      if (end == std::string_view::npos) return fallback;
      if (page[end - 1] == '/') continue;
      size_t place = end + 1;
      size_t lookEnd = std::min(page.size(), end + 1 + kMetaLook);
      for (size_t j = page.find('<', end + 1); j != std::string_view::npos && j < lookEnd; j = page.find('<', j + 1)) {
        if (page.substr(j, 4) == "<!--") {
          size_t ce = page.find("-->", j + 4);
          if (ce == std::string_view::npos) break;
          j = ce + 2;
          continue;
        }
        if (htmlTagMatches(page, j, "script") || htmlTagMatches(page, j, "style") || htmlTagMatches(page, j, "link") ||
            (namedAt(page, j + 1, "/head") && j + 6 <= page.size() && (j + 6 == page.size() || nameEnd(page[j + 6]))))
          break;
        if (htmlTagMatches(page, j, "meta")) {
          size_t me = openTagEnd(page, j + 5);
          if (me == std::string_view::npos) break;
          if (lowered(page.substr(j, me + 1 - j)).find("charset") != std::string::npos) place = me + 1;
          j = me;
        }
      }
      return static_cast<int64_t>(place);
    }
    if (fallback < 0) {
      std::string_view name;
      if (htmlTagMatches(page, i, "html")) name = "html";
      if (htmlTagMatches(page, i, "body")) name = "body";
      if (namedAt(page, i + 1, "!doctype")) name = "!doctype";
      if (!name.empty()) {
        size_t end = openTagEnd(page, i + 1 + name.size());
        if (end != std::string_view::npos) fallback = static_cast<int64_t>(end + 1);
      }
    }
  }
  return fallback;
}

std::optional<std::string> tunnelRewriteHTML(std::string_view body, std::string_view rest, std::string_view state) {
  if (body.empty() || body.size() > kRewriteMaxBytes) return std::nullopt;
  if (static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) > kRewriteMaxDepth) return std::nullopt;
  const std::string prefix = tunnelUp(rest);
  const size_t limit = std::min(2 * body.size(), kRewriteMaxBytes);
  segmentWriter w(body, prefix.size(), limit);
  auto attrs = [&](size_t end) {
    int64_t room = w.budget();
    if (room < 0) return false;
    std::string out;
    if (!tunnelRewriteHTMLAttrs(body.substr(w.last(), end - w.last()), prefix, static_cast<size_t>(room), out))
      return false;
    return w.hand(end, out);
  };
  const size_t n = body.size();
  size_t i = 0;
  bool ok = true;
  while (ok && i < n) {
    size_t lt = body.find('<', i);
    if (lt == std::string_view::npos) break;
    if (body.substr(lt, 4) == "<!--") {
      size_t end = body.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      ok = attrs(lt) && w.hand(end + 3, body.substr(lt, end + 3 - lt));
      i = end + 3;
      continue;
    }
    bool script = htmlTagMatches(body, lt, "script");
    bool style = !script && htmlTagMatches(body, lt, "style");
    if (!script && !style) {
      i = lt + 1;
      continue;
    }
    std::string_view name = script ? "script" : "style";
    size_t tagEnd = openTagEnd(body, lt + 1 + name.size());
    if (tagEnd == std::string_view::npos) {
      i = lt + 1;
      continue;
    }
    if (!attrs(tagEnd + 1)) {
      ok = false;
      break;
    }
    int64_t close = htmlFindCloseTag(body, tagEnd + 1, name);
    size_t contentEnd = close < 0 ? n : static_cast<size_t>(close);
    std::string_view content = body.substr(tagEnd + 1, contentEnd - tagEnd - 1);
    if (!content.empty()) {
      bool scan = style || htmlScriptIsJS(body.substr(lt, tagEnd + 1 - lt));
      std::optional<std::string> changed;
      if (scan) {
        int64_t room = w.budget();
        if (room < 0) {
          ok = false;
          break;
        }
        bool done = style ? tunnelRewriteCSSBounded(content, prefix, static_cast<size_t>(room), changed)
                          : tunnelRewriteJSBounded(content, prefix, static_cast<size_t>(room), changed);
        if (!done) {
          ok = false;
          break;
        }
        if (changed && changed->find(tunnelScriptPrelude()) != std::string::npos) w.allow(tunnelScriptPrelude().size());
      }
      ok = w.hand(contentEnd, changed ? std::string_view(*changed) : content);
    }
    i = contentEnd;
  }
  if (ok) ok = attrs(n);
  if (!ok) return std::nullopt;
  std::string result = w.changed() ? w.take() : std::string(body);
  int64_t at = tunnelShimInsertPos(result);
  if (at < 0 || result.size() + kShim.size() > kRewriteMaxBytes) {
    if (!w.changed()) return std::nullopt;
    return result;
  }
  if (state.empty()) {
    result.insert(static_cast<size_t>(at), kShim);
    return result;
  }
  // The page's state goes in place of the shim's null (JSON with "<" escaped, safe in a script).
  constexpr std::string_view kStateMark = "/*state*/null";
  const size_t mark = kShim.find(kStateMark);
  std::string shim;
  shim.reserve(kShim.size() + state.size());
  shim.append(kShim.substr(0, mark)).append(state).append(kShim.substr(mark + kStateMark.size()));
  result.insert(static_cast<size_t>(at), shim);
  return result;
}

std::string_view tunnelPageShim() { return kShim; }

}  // namespace tunnel

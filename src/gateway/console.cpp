#include "gateway/common.hpp"

namespace tovrani::gateway {

// A minimal console of the engine itself: chat over /api/chat, state, services, tools and the
// live event feed over /ws. Self-contained: no outside resources.
const std::string_view kConsolePage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Tovrani Engine</title>
<style>
*{box-sizing:border-box}body{margin:0;font:14px/1.45 system-ui,sans-serif;background:#0f1115;color:#d7dae0;height:100vh;display:flex;flex-direction:column}
header{display:flex;gap:16px;align-items:center;padding:8px 14px;background:#161a21;border-bottom:1px solid #262b35}
header b{font-size:15px}.muted{color:#8a91a0}#conn{margin-left:auto}#conn.live{color:#4cc38a}#conn.retry{color:#e5a50a}
main{flex:1;display:flex;min-height:0}#chat{flex:1;display:flex;flex-direction:column;min-width:0}
#stream{flex:1;overflow-y:auto;padding:12px}#hint{color:#8a91a0}.msg{margin:8px 0;padding:8px 10px;border-radius:6px;background:#161a21;white-space:pre-wrap;word-break:break-word}
.msg .who{font-size:11px;color:#8a91a0;margin-bottom:3px}.you{background:#1c2430}.err{background:#3a1d1d}.tool{background:#1b2520;font-family:monospace;font-size:12px}
.cursor::after{content:"\2588";animation:b 1s steps(1) infinite}@keyframes b{50%{opacity:0}}
form{display:flex;gap:8px;padding:10px;border-top:1px solid #262b35}input{flex:1;padding:8px;background:#0b0d11;color:inherit;border:1px solid #2c3340;border-radius:5px}
button{padding:8px 14px;background:#2d5bd7;color:#fff;border:0;border-radius:5px}button:disabled{opacity:.5}
aside{width:340px;border-left:1px solid #262b35;overflow-y:auto;padding:10px}.card{background:#161a21;border-radius:6px;padding:8px;margin-bottom:10px}
.card h3{margin:0 0 6px;font-size:12px;text-transform:uppercase;color:#8a91a0}.row{font-size:12px;font-family:monospace}
.running{color:#4cc38a}.crashed{color:#e5534b}.stopped{color:#8a91a0}.disabled{color:#5c6370}
@media (max-width:900px){aside{display:none}}
</style></head><body>
<header><b>Tovrani Engine</b><span id="ver" class="muted"></span><span id="svc" class="muted"></span><span id="tls" class="muted"></span><span id="conn">connecting…</span></header>
<main><section id="chat"><div id="stream"><div id="hint">Ask something below; answers stream in live.</div></div>
<form id="f"><input id="in" autocomplete="off" placeholder="Message Tovrani… (e.g. 'search the web for …' or 'list the files here')"><button id="send">Send</button></form></section>
<aside><div class="card"><h3>Services</h3><div id="services"></div></div><div class="card"><h3>Tools</h3><div id="tools"></div></div><div class="card"><h3>Event feed</h3><div id="feed"></div></div></aside></main>
<script>
const $=id=>document.getElementById(id),stream=$("stream"),bubbles={},dels={},runs=[];let busy=false;
function near(){return stream.scrollHeight-stream.scrollTop-stream.clientHeight<50}
function add(who,text,cls){const f=near();$("hint")&&$("hint").remove();const d=document.createElement("div");d.className="msg "+(cls||"");const h=document.createElement("div");h.className="who";h.textContent=who;const b=document.createElement("div");b.textContent=text||"";d.append(h,b);stream.append(d);if(f)stream.scrollTop=stream.scrollHeight;return b}
function cut(s,n){s=typeof s==="string"?s:JSON.stringify(s);return s&&s.length>n?s.slice(0,n)+"…":(s||"")}
async function load(){try{const s=await (await fetch("/api/state")).json();$("ver").textContent="v"+s.version;$("svc").textContent="services "+s.running+"/"+s.services;$("tls").textContent="tools "+s.tools;
const sv=await (await fetch("/api/services")).json();$("services").replaceChildren(...sv.map(x=>{const d=document.createElement("div");d.className="row "+(x.spec.enabled?x.status:"disabled");d.textContent=x.spec.id+" · "+x.status;return d}));
const tl=(await (await fetch("/api/tools")).json())||[];$("tools").replaceChildren(...tl.map(t=>{const d=document.createElement("div");d.className="row";d.textContent=t.name+" · "+t.service;return d}))}catch(e){}}
function feed(ev){const d=document.createElement("div");d.className="row";d.textContent=new Date().toLocaleTimeString()+" "+ev.topic+(ev.service?" ["+ev.service+"]":"");$("feed").prepend(d);while($("feed").children.length>200)$("feed").lastChild.remove()}
function done(){for(const k in bubbles)bubbles[k].parentNode.classList.remove("cursor");runs.splice(0).forEach(r=>{clearInterval(r.t);r.el.parentNode.remove()});busy=false;$("send").disabled=false}
function on(ev){const d=ev.data||{},t=ev.topic;feed(ev);
if(t==="chat.start"){bubbles[d.chat_id]=add("TOVRANI · "+(d.model||"model"),"");bubbles[d.chat_id].parentNode.classList.add("cursor")}
else if(t==="model.token"&&bubbles[d.chat_id]){const f=near();bubbles[d.chat_id].textContent+=d.text||"";if(f)stream.scrollTop=stream.scrollHeight}
else if(t==="chat.tool_call"){add("TOOL → "+d.tool,cut(d.args,300),"tool");const r={s:Date.now(),el:add("running",d.tool,"tool")};r.t=setInterval(()=>{r.el.textContent=d.tool+" · "+Math.round((Date.now()-r.s)/1000)+"s"},1000);runs.push(r)}
else if(t==="chat.tool_result"){const r=runs.shift();if(r){clearInterval(r.t);r.el.parentNode.remove()}add("RESULT · "+d.tool+" · "+d.ms+"ms",cut(d.preview,300),"tool")}
else if(t==="chat.done"){done();if(d.error)add("ERROR",d.error,"err");load()}
else if(t==="delegate.start"||t==="delegate.token"){const id=d.id||"local";if(!dels[id])dels[id]=add("DELEGATE · "+(d.model||"local"),"");if(d.text)dels[id].textContent+=d.text}
else if(t==="delegate.done"){const s=d.stats||{};delete dels[d.id||"local"];add("DELEGATE STATS",(s.completionTokens||0)+" tokens · "+(s.tokPerSec||0).toFixed(1)+" tok/s · "+Math.round((s.durationMs||0)/1000)+"s · "+(s.doneReason||""))}
else if(t==="quality")add("QUALITY",cut(d.summary,200));
else if(t==="service.running"||t==="service.crashed"||t==="service.stopped")load()}
function connect(){const ws=new WebSocket((location.protocol==="https:"?"wss://":"ws://")+location.host+"/ws");
ws.onopen=()=>{$("conn").textContent="live";$("conn").className="live"};
ws.onmessage=m=>{try{const x=JSON.parse(m.data);if(x.op==="event")on(x.event||x)}catch(e){}};
ws.onclose=()=>{$("conn").textContent="reconnecting…";$("conn").className="retry";setTimeout(connect,2000)}}
$("f").onsubmit=async e=>{e.preventDefault();const text=$("in").value.trim();if(!text||busy)return;busy=true;$("send").disabled=true;$("in").value="";add("YOU",text,"you");
try{const r=await fetch("/api/chat",{method:"POST",headers:{"Content-Type":"application/json"},body:JSON.stringify({message:text})});if(!r.ok){add("ERROR",await r.text(),"err");busy=false;$("send").disabled=false}}catch(err){add("ERROR",String(err),"err");busy=false;$("send").disabled=false}};
load();connect();
</script></body></html>
)HTML";

}  // namespace tovrani::gateway

// The web page's own paths beside its files: "/misc" as the page itself and "/secret",
// the page with the scope calibration panel added.
#include "web/pages.h"

#include <string>

#include "web/http.h"

namespace {

// The calibration panel added to index.html by "/secret": exactly 1178 bytes.
constexpr char SECRET_SCRIPT[] =
    "<script>(()=>{\n"
    "const vorig=(()=>{try{return localStorage.getItem('orb.web.view');}catch(e){return null;}})();\n"
    "const sec=$('section',{className:'configview'});sec.setAttribute('data-view','g');\n"
    "const pan=$('div',{className:'config-panel'});\n"
    "sec.append($('div',{className:'config-head'},$('h2',{textContent:'Scope'}),$('span',{textContent:'calibration'})),pan);\n"
    "document.querySelector('section[data-view=\"misc\"]').after(sec);\n"
    "let ijkMv=970;\n"
    "const mv=numInput(null,{min:100,max:2000,digits:0,unit:'mV p-p',cls:'small',get:()=>ijkMv,put:v=>{ijkMv=v;}});\n"
    "pan.append(cfgRow('Scope scale','Source: deviation per volt at the pre-emphasis crossover. Calibrate: Video tab, waveform, Source, All lines, on a transmitter whose video level you know',\n"
    "$('div',{className:'freq'},numInput('wfm_mhzv',{min:1,max:40,digits:2,unit:'MHz/V',cls:'small'}),\n"
    "$('span',{className:'cfg-v',textContent:'  received signal is '}),mv,\n"
    "$('button',{type:'button',className:'btn plain',textContent:'Calibrate',onclick:()=>act('wfm_ijk',{v:ijkMv})}))));\n"
    "showView('g');\n"
    "try{if(vorig)localStorage.setItem('orb.web.view',vorig);else localStorage.removeItem('orb.web.view');}catch(e){}\n"
    "refreshAll();\n"
    "})();</script>\n";
constexpr size_t SECRET_SCRIPT_BYTES = sizeof SECRET_SCRIPT - 1;
static_assert(SECRET_SCRIPT_BYTES == 1178);

void serve_misc(const WebRequest& r) { web_serve_file(r.c, "/"); }

// The script goes right before "</body>", or at the end of a page without one.
void serve_secret(const WebRequest& r)
{
    auto page = web_read_file("/index.html");
    if (!page || page->empty()) {
        web_send_error(r.c, "404 Not Found");
        return;
    }
    size_t split = page->find("</body>");
    if (split == std::string::npos)
        split = page->size();
    std::string body = page->substr(0, split) + SECRET_SCRIPT + page->substr(split);
    web_respond(r.c, 200, "text/html; charset=utf-8", body.data(), body.size());
}

} // namespace

void pages_start()
{
    web_add_route("GET", "/misc", serve_misc, false);
    web_add_route("GET", "/secret", serve_secret, false);
}

"""python3 -m cli [OPTION...] GROUP...: runs the groups of cases named (see
__init__.py)."""
from . import (commands, fault, hislip, mdns, play, scpi, selftest, selftest_play_interrupt, serve, trigger, vxi11,
               watch, web, web_browser)
from .common import main

# Every group of cases, by its module.
GROUPS = {
    "commands": commands.Commands, "usage": commands.Usage, "manual": commands.Manual, "binary": commands.Binary,
    "watch": watch.Watch, "vcd": watch.Vcd, "interrupt": watch.Interrupt, "watch_trigger": trigger.WatchTrigger,
    "fault": fault.Fault,
    "selftest": selftest.SelfTest, "selftest_usage": selftest.SelfTestUsage, "selftest_junit": selftest.JUnit,
    "selftest_progress": selftest.Progress,
    "play": play.Play, "play_usage": play.PlayUsage, "play_record": play.Record,
    "selftest_play_interrupt": selftest_play_interrupt.Interrupt,
    "clients": serve.Clients, "robust": serve.Robust, "lifecycle": serve.Lifecycle,
    "vxi11": vxi11.Clients, "vxi11_robust": vxi11.Robust,
    "hislip": hislip.Hislip, "hislip_netns": hislip.DefaultPorts,
    "web": web.Web,
    "mdns": mdns.Mdns,
    "trigger": trigger.Trigger,
    "browser": web_browser.WebBrowser,
    "scpi": scpi.Scpi, "scpi_wire": scpi.Wire, "scpi_failures": scpi.Failures, "scpi_usage": scpi.Usage,
}

main(GROUPS)

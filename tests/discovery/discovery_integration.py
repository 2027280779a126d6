"""Discovery runs in the simulated restaurant network.

/usr/bin/python3 tests/discovery/discovery_integration.py [--wine-prefix PREFIX] DRIVER

DRIVER is discovery_driver, started only inside the client namespace of
testbed/network.py. Needs root (exit 77 otherwise). With --wine-prefix, DRIVER is
the Windows build, run under Wine in that prefix (testbed/wine.py, which starts the
prefix's wineserver in the client namespace, so its sockets are the client's):
cliente.json is then the prefix's roaming one, and the cases are WINDOWS_CASES
unless others are named.
"""
import json
import re
import sys
import unittest

import discovery_network as dn
import network
from discovery_network import (ASKING, LAN, MDNS_NAME, OTHER_SERVER, OUTSIDE, RESOLVE_DEADLINE, SINGLE_LIMIT, STAGE2,
                               STAGE4, address_bound, automatic_bound)

# What the Windows build's socket seam changes: both ports, the name, the cloud's
# TLS, the identity check. A Wine start costs seconds per run, so not all cases.
WINDOWS_CASES = [
    "DiscoveryNetworkTest.test_found_at_dot3_pins_the_key_on_first_contact",
    "DiscoveryNetworkTest.test_found_only_in_the_upper_range",
    "DiscoveryNetworkTest.test_found_only_through_multicast_dns_outside_the_local_networks",
    "DiscoveryNetworkTest.test_found_only_through_the_cloud",
    "DiscoveryNetworkTest.test_pinned_key_and_a_server_proving_another_listed_once_nothing_saved",
]


class DiscoveryNetworkTest(dn.DiscoveryNetworkCase):
    def test_found_at_dot3_pins_the_key_on_first_contact(self):
        with network.RestaurantNetwork() as net:
            server = self.serve(net, net.add_host(f"{LAN}.3"))
            run = self.discover(net)
            self.assert_found(run, f"{LAN}.3")
            self.assertEqual(run.steps, [f"1 de 4 · Tentando {LAN}.3…"])
            self.assertEqual(run.config["servidorChave"], self.main_fp)
            self.assertEqual(run.config["org"], self.org)
            self.assertTrue(any(r["target"].startswith("/api/identidade?desafio=")
                                for r in server.records("request")))

    def test_found_only_in_the_upper_range(self):
        with network.RestaurantNetwork() as net:
            net.add_silent(f"{LAN}.3")
            self.serve(net, net.add_host(f"{LAN}.150"), ports=(8443,))
            run = self.discover(net, config={"org": self.org})
            self.assert_found(run, f"{LAN}.150", 8443)
            self.assertEqual(run.steps[0], f"1 de 4 · Tentando {LAN}.3…")
            progress = re.compile(re.escape(STAGE2) + r" \((\d+) de 154\)…")
            self.assertTrue(run.steps[1:])
            for step in run.steps[1:]:
                self.assertRegex(step, progress)
            self.assertEqual(run.config["servidorChave"], self.main_fp)

    def test_pinned_key_and_a_server_proving_another_listed_once_nothing_saved(self):
        with network.RestaurantNetwork() as net:
            server = self.serve(net, net.add_host(f"{LAN}.3"), identity="other")
            # The name points at the same server, so the run rejects it twice.
            net.start_mdns_responder(net.add_host(f"{LAN}.5"), MDNS_NAME, f"{LAN}.3")
            cloud = self.start_cloud(net, {})
            config = {"org": self.org, "lastIp": f"{LAN}.3", "servidorChave": self.main_fp}
            run = self.discover(net, config=config, cloud=cloud)
            self.assert_not_found(run, [
                f"• {LAN}.3: não respondeu",
                f"• {MDNS_NAME} ({LAN}.3): não respondeu",
                f"• {LAN}.101 a 254: nenhum servidor",
                "• Nuvem: o servidor ainda não informou o IP",
                f"• {LAN}.1 a 100: nenhum servidor",
                f"• {LAN}.3{OTHER_SERVER}",
            ])
            self.assertEqual(run.fail[1:], [f"{LAN}.3", "1.0.11", True])
            self.assertEqual(run.end["config"], run.file_before)
            identity = [r for r in server.records("request") if r["target"].startswith("/api/identidade")]
            self.assertEqual(len(identity), 2)
            self.assertEqual(cloud.requests(), [f"https GET /api/app/{self.org}/servidor-local"])
            self.assert_stage_order(run)
            self.assertIn(ASKING, run.steps)
            self.assertEqual(run.steps[-1], f"{STAGE4} (98 de 98)…")
            self.assertIn(f"{STAGE2} (154 de 154)…", run.steps)

    def test_found_only_through_multicast_dns_outside_the_local_networks(self):
        with network.RestaurantNetwork() as net:
            self.serve(net, net.add_outside_host(OUTSIDE))
            responder = net.start_mdns_responder(net.add_host(f"{LAN}.5"), MDNS_NAME, OUTSIDE)
            run = self.discover(net)
            self.assert_found(run, OUTSIDE)
            self.assertEqual(run.steps[0], f"1 de 4 · Tentando {LAN}.3…")
            self.assertFalse([s for s in run.steps if not s.startswith(("1 de 4", "2 de 4"))], run.steps)
            self.assertTrue(responder.records("query"))

    def test_found_only_through_the_cloud(self):
        with network.RestaurantNetwork() as net:
            self.serve(net, net.add_outside_host(OUTSIDE))
            cloud = self.start_cloud(net, {f"/api/app/{self.org}/servidor-local": {"body": json.dumps({"ip": OUTSIDE})}})
            run = self.discover(net, config={"org": self.org, "servidorChave": self.main_fp}, cloud=cloud)
            self.assert_found(run, OUTSIDE)
            self.assertEqual(run.steps[-2:], [ASKING, f"3 de 4 · Tentando {OUTSIDE} (informado pela nuvem)…"])
            self.assert_stage_order(run)
            self.assertEqual(run.config["servidorChave"], self.main_fp)

    def test_manual_addresses(self):
        with network.RestaurantNetwork() as net:
            self.serve(net, net.add_host(f"{LAN}.40"))
            self.serve(net, net.add_host(f"{LAN}.41"), identity="other")
            net.add_silent(f"{LAN}.20")
            pinned = {"org": self.org, "lastIp": f"{LAN}.40", "servidorChave": self.main_fp}

            answers = self.discover(net, manual=f"{LAN}.40")
            self.assertEqual(answers.steps, [f"Tentando {LAN}.40…"])
            self.assert_found(answers, f"{LAN}.40")
            self.assertEqual(answers.config["servidorChave"], self.main_fp)

            silent = self.discover(net, config=pinned, manual=f"{LAN}.20")
            self.assertEqual(silent.steps, [f"Tentando {LAN}.20…"])
            self.assertEqual(silent.kinds, ["step", "fail"])
            self.assertEqual(silent.fail, [f"O servidor não respondeu em {LAN}.20.\n\nConfira o IP e se o "
                                           "computador está na mesma rede do servidor.", f"{LAN}.40", "1.0.11", True])
            self.assertEqual(silent.end["config"], silent.file_before)

            other = self.discover(net, config=pinned, manual=f"{LAN}.41")
            self.assert_not_found(other, [f"• {LAN}.41{OTHER_SERVER}"])
            self.assertEqual(other.end["config"], other.file_before)

    def test_found_only_in_stage_4_with_two_networks(self):
        with network.RestaurantNetwork(networks=[f"{LAN}.10/24", "10.20.30.10/24"]) as net:
            self.serve(net, net.add_host("10.20.30.50"))
            run = self.discover(net, config={"lastIp": "10.20.30.3"})
            self.assert_found(run, "10.20.30.50")
            # The last address is a stage-1 candidate: probed there, and not first in stage 2.
            self.assertEqual(run.steps[:2], [f"1 de 4 · Tentando {LAN}.3…", "1 de 4 · Tentando 10.20.30.3…"])
            self.assertIn(f"{STAGE2} (308 de 308)…", run.steps)
            self.assertNotIn(ASKING, run.steps)
            self.assertTrue(run.steps[-1].startswith(STAGE4 + " ("), run.steps[-1])
            self.assertRegex(run.steps[-1], r"\(\d+ de 196\)…$")
            self.assert_stage_order(run)

    def test_last_address_is_probed_once_where_its_stage_puts_it(self):
        # The last accepted address now serves another identity, so every stage that
        # probes it gets a handshake; the cloud reports it too. Hosts of another
        # organisation at .3 and .101 log the probes of stage 1 and of stage 2.
        cases = [
            # (last address, a stage-1 candidate?, stage-2 list length)
            (f"{LAN}.3", True, 154),
            (OUTSIDE, False, 155),
        ]
        other_org = self.manifest["servers"]["other-org"]
        for last, in_stage1, stage2_total in cases:
            with self.subTest(last=last), network.RestaurantNetwork() as net:
                host = net.add_host(last) if last.startswith(LAN) else net.add_outside_host(last)
                server = self.serve(net, host, identity="other")
                markers = {h: net.start_restaurant_server(net.add_host(f"{LAN}.{h}"), self.file(other_org["cert"]),
                                                          self.file(other_org["key"]))
                           for h in ((101,) if in_stage1 else (3, 101))}
                cloud = self.start_cloud(net, {f"/api/app/{self.org}/servidor-local":
                                               {"body": json.dumps({"ip": last})}})
                run = self.discover(net, config={"org": self.org, "lastIp": last, "servidorChave": self.main_fp},
                                    cloud=cloud)
                self.assert_not_found(run, [
                    f"• {LAN}.3: não respondeu",
                    f"• {MDNS_NAME}: não encontrado",
                    f"• {LAN}.101 a 254: nenhum servidor",
                    f"• Nuvem: informou {last}, já testado",
                    f"• {LAN}.1 a 100: nenhum servidor",
                    f"• {last}{OTHER_SERVER}",
                ])
                # One probe in all: its handshake on 443 (so 8443 is never tried), then
                # the identity challenge on a connection of its own.
                handshakes = server.records("handshake")
                self.assertEqual([r["listener"] for r in handshakes], [f"{last}:443"] * 2)
                self.assertEqual(server.records("handshake_failed"), [])
                requests = server.records("request")
                self.assertEqual([(r["connection"], r["target"].partition("?")[0]) for r in requests],
                                 [(handshakes[1]["connection"], "/api/identidade")])
                # .101 is refused on both ports, in stage 2 only.
                upper = markers[101].records("handshake_failed")
                self.assertEqual(sorted(r["listener"] for r in upper), [f"{LAN}.101:443", f"{LAN}.101:8443"])
                if in_stage1:
                    self.assertLess(handshakes[0]["time"], min(r["time"] for r in upper), "not in stage 1")
                else:
                    dot3 = markers[3].records("handshake_failed")
                    self.assertEqual(len(dot3), 2)
                    self.assertGreater(handshakes[0]["time"], max(r["time"] for r in dot3), "in stage 1")
                self.assertIn(f"{STAGE2} ({stage2_total} de {stage2_total})…", run.steps)

    def test_trickling_hosts_hold_up_no_stage(self):
        # .3 (stage 1) and .101 (stage 2, and the name's answer) take the connection and then
        # send a handshake record one byte every 0.3 s; the server is at .200.
        with network.RestaurantNetwork() as net:
            for host in (3, 101):
                self.trickle(net, net.add_host(f"{LAN}.{host}"))
            self.serve(net, net.add_host(f"{LAN}.200"))
            net.start_mdns_responder(net.add_host(f"{LAN}.5"), MDNS_NAME, f"{LAN}.101")
            [run] = self.discover_runs(net, 1)
            self.assert_found(run, f"{LAN}.200")
            self.assertEqual(run.steps[0], f"1 de 4 · Tentando {LAN}.3…")
            self.assertFalse([s for s in run.steps if not s.startswith(("1 de 4", "2 de 4"))], run.steps)
            stage1 = address_bound(SINGLE_LIMIT)
            stage2 = RESOLVE_DEADLINE + address_bound(SINGLE_LIMIT)
            self.assertLess(run.timing["outcome_ms"], 1000 * (stage1 + stage2))

    def test_a_search_held_by_trickling_hosts_fails_and_the_next_one_starts_at_once(self):
        with network.RestaurantNetwork() as net:
            for host in (3, 101):
                self.trickle(net, net.add_host(f"{LAN}.{host}"))
            net.start_mdns_responder(net.add_host(f"{LAN}.5"), MDNS_NAME, f"{LAN}.101")
            first, second = self.discover_runs(net, 2)
            for run in (first, second):
                self.assert_not_found(run, [
                    f"• {LAN}.3: não respondeu",
                    f"• {MDNS_NAME} ({LAN}.101): não respondeu",
                    f"• {LAN}.101 a 254: nenhum servidor",
                    "• Nuvem: o app ainda não conectou a um servidor desta organização",
                    f"• {LAN}.1 a 100: nenhum servidor",
                ])
                self.assertLess(run.timing["outcome_ms"], 1000 * automatic_bound())
            # "Tentar de novo" right after the failure card: taken, and under way at once.
            self.assertTrue(second.timing["taken"])
            self.assertEqual(second.steps[0], f"1 de 4 · Tentando {LAN}.3…")
            self.assertLess(second.timing["first_event_ms"], 2000)

    def test_no_private_network(self):
        with network.RestaurantNetwork(networks=[]) as net:
            run = self.discover(net, config={"lastIp": "10.9.8.7"})
            self.assert_not_found(run, [
                "• Sem rede local (Wi-Fi ou cabo)",
                f"• {MDNS_NAME}: não encontrado",
                "• Nuvem: o app ainda não conectou a um servidor desta organização",
            ])
            self.assertEqual(run.steps, [f"{STAGE2} (1 de 1)…"])


if __name__ == "__main__":
    network.require_root()
    wine_prefix = None
    if sys.argv[1:2] == ["--wine-prefix"] and len(sys.argv) > 2:
        wine_prefix = sys.argv.pop(2)
        sys.argv.pop(1)
    if len(sys.argv) < 2:
        raise SystemExit("usage: discovery_integration.py [--wine-prefix PREFIX] DRIVER [TESTS...]")
    dn.configure(sys.argv.pop(1), wine_prefix)
    if wine_prefix and len(sys.argv) == 1:
        sys.argv += WINDOWS_CASES
    unittest.main(verbosity=2)

"""Discovery while a host floods the client with malformed multicast-DNS answers.

/usr/bin/python3 tests/load/mdns_flood_test.py DRIVER

DRIVER is discovery_driver, run only inside the client namespace of
testbed/network.py. Every malformed datagram carries an A record for a decoy
address where a server with the right identity listens: a client that takes
anything from the flood connects there. Needs root (exit 77 otherwise).
"""
import sys
import time
import unittest

import discovery_network as di
import mdns_responder
import network

DECOY = "192.0.2.66"
RUN_LIMIT = 90.0  # seconds a driver run may take (discover() enforces it too)


class MulticastFloodTest(di.DiscoveryNetworkCase):

    def test_stage_2_goes_on_through_a_flood(self):
        cases = [
            # (what, datagrams per query, the good answer after them?, server at, found at)
            # The answer's flood fits the kernel's default receive buffer (about 350 such
            # datagrams here): with 500, a loaded machine drops the rest, the answer
            # among them, before any reader can see it (the namespace's RcvbufErrors).
            ("answer after the flood", 150, True, di.OUTSIDE, di.OUTSIDE),
            ("flood only, server found by the scan", 5000, False, f"{di.LAN}.150", f"{di.LAN}.150"),
            ("flood only, no server anywhere", 5000, False, None, None),
        ]
        for what, flood, answer_after, server_at, found_at in cases:
            with self.subTest(what), network.RestaurantNetwork() as net:
                decoy = self.serve(net, net.add_outside_host(DECOY))
                if server_at == di.OUTSIDE:
                    self.serve(net, net.add_outside_host(di.OUTSIDE))
                elif server_at:
                    self.serve(net, net.add_host(server_at))
                responder = net.start_mdns_responder(net.add_host(f"{di.LAN}.5"), di.MDNS_NAME, di.OUTSIDE,
                                                     flood=flood, flood_only=not answer_after, decoy=DECOY)
                start = time.monotonic()
                run = self.discover(net)
                took = time.monotonic() - start

                sent = responder.records("answer")
                bad = [r for r in sent if r["kind"] != "good"]
                # A run that finds its server may end while the responder is still sending
                # (a loaded machine sends more slowly): then a good part of it must have gone out.
                self.assertGreaterEqual(len(bad), flood if not found_at or answer_after else flood // 5,
                                        "the flood was not sent")
                self.assertEqual(len({r["kind"] for r in bad}), len(mdns_responder.FLOOD_KINDS))
                self.assertFalse(decoy.records("handshake") + decoy.records("handshake_failed"),
                                 "the client took an address from a malformed answer")
                self.assertLess(took, RUN_LIMIT)
                if found_at:
                    self.assert_found(run, found_at)
                else:
                    self.assertEqual(run.kinds[-1], "fail")
                    self.assertIn(f"• {di.MDNS_NAME}: não encontrado", run.fail[0])
                self.assertTrue(any(s.startswith(di.STAGE2) for s in run.steps), run.steps)
                print(f"figure: mDNS flood, {what}: {len(bad)} malformed datagrams sent "
                      f"({len(responder.records('query'))} queries), run ended in {took:.1f} s, "
                      f"{'found ' + found_at if found_at else 'not found'}, decoy untouched", flush=True)


if __name__ == "__main__":
    network.require_root()
    if len(sys.argv) < 2:
        raise SystemExit("usage: mdns_flood_test.py DRIVER")
    di.configure(sys.argv.pop(1))
    unittest.main(verbosity=2)

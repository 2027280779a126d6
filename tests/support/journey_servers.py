"""The peers the journeys (tests/e2e/linux and tests/e2e/windows) set up alike: the
restaurant server with the test PKI's valid certificate and an identity key,
serving a copy of the demo application from the work folder, and the cloud
simulator the build reaches by name on port 443; and the failure card's lines
when there is nobody to find.

    servers = JourneyServers(net, pki_dir, work)
    server = servers.serve(net.add_host("192.168.77.150"), identity_delay=0.5)
    cloud = servers.start_cloud(cloud_ca)
    servers.command(1, "voltar")   # the demo app's next command
"""
import json
import os
import pathlib
import shutil

from discovery_network import CLOUD_NAME, LAN

TESTBED = pathlib.Path(__file__).resolve().parents[2] / "testbed"
# The search stages' detail lines with nobody to find on LAN and no organisation known.
NOT_FOUND_LINES = [
    f"• {LAN}.3: não respondeu",
    "• olvio-servidor.local: não encontrado",
    f"• {LAN}.101 a 254: nenhum servidor",
    "• Nuvem: o app ainda não conectou a um servidor desta organização",
    f"• {LAN}.1 a 100: nenhum servidor",
]


class JourneyServers:
    def __init__(self, net, pki_dir, work):
        self.net, self.work = net, pathlib.Path(work)
        self.pki = pathlib.Path(pki_dir)
        self.manifest = json.loads((self.pki / "manifest.json").read_text())
        self.app_dir = self.work / "app"
        shutil.copytree(TESTBED / "demo_app", self.app_dir)

    def serve(self, host, identity="main", **options):
        """A server on host's 443 proving the identity key named `identity`."""
        valid = self.manifest["servers"]["valid"]
        return self.net.start_restaurant_server(
            host, str(self.pki / valid["cert"]), str(self.pki / valid["key"]), ports=(443,),
            identity_key=str(self.pki / self.manifest["identity_keys"][identity]["key"]),
            app_dir=str(self.app_dir), **options)

    def command(self, n, action, **fields):
        """The demo app's command number n, picked up at its next poll."""
        tmp = self.app_dir / ".comando.tmp"
        tmp.write_text(json.dumps({"n": n, "acao": action, **fields}))
        os.replace(tmp, self.app_dir / "comando.json")

    def start_cloud(self, cloud_ca):
        """The cloud with no routes; the build reads its roots from cloud_ca, so the
        roots the simulator made just now are copied there."""
        cloud = self.net.start_cloud(CLOUD_NAME, folder=str(self.work / "nuvem"), https_port=443)
        shutil.copyfile(cloud.ca_file, cloud_ca)
        cloud.set_routes({})
        return cloud

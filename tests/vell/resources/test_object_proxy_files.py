"""A proxy inside an object file read by path: its object is built from the file on first read,
not while the file loads."""
import vell
import vell_testfixtures as fx

fx.RegisterZoo()


def test_a_proxy_in_a_red_file_builds_its_object_on_first_read(tmp_path):
    inner = vell.DictReader().CreateObject({"type": "ZooInner", "innerInt": 41})
    proxy = vell.VellObjectProxy()
    proxy.object = inner
    path = tmp_path / "proxied.red"
    path.write_text(vell.YamlWriter().WriteObjectToString(proxy))
    loaded = vell.resMan.LoadObject(str(path))
    assert isinstance(loaded, vell.VellObjectProxy)
    assert not loaded.isResident and loaded.builder is not None
    made = loaded.object
    assert loaded.isResident and made.innerInt == 41
    assert loaded.object == made
    again = vell.resMan.LoadObject(str(path))  # a fresh graph from the cached builder
    assert not again.isResident and again.object != made and again.object.innerInt == 41

"""The etcd settings at start: a value that cannot be used stops the start
with one line naming the variable (never the password's value) and exit
status 1; good values are used to reach etcd, and a start that cannot
reach it stops too (an access gate must not start without its rules)."""
import unittest

from harness import Quaylock

PASSWORD = "etcd-pw-7c1q-never-logged"


class EtcdSettings(unittest.TestCase):
    def test_unusable_values_stop_the_start_with_one_line(self):
        cases = [
            ({"ETCD_ENDPOINTS": "10.0.0.1:2379"},
             'not starting: ETCD_ENDPOINTS: "10.0.0.1:2379" is not an etcd endpoint '
             "(http://host:port or https://host:port): the scheme must be http or https"),
            ({"ETCD_ENDPOINTS": "http://10.0.0.1:2379,http://10.0.0.1:2379"},
             'not starting: ETCD_ENDPOINTS: "http://10.0.0.1:2379" is named twice'),
            ({"ETCD_PREFIX": "quaylock"},
             'not starting: ETCD_PREFIX: "quaylock" must begin and end with "/"'),
            ({"ETCD_PASSWORD": PASSWORD},
             "not starting: ETCD_PASSWORD is set without ETCD_USER"),
            ({"ETCD_USER": "quaylock"},
             "not starting: ETCD_USER is set without ETCD_PASSWORD"),
            ({"ETCD_USER": "quaylock", "ETCD_PASSWORD": PASSWORD,
              "ETCD_CA_FILE": "/nonexistent/ca.pem"},
             'not starting: ETCD_CA_FILE: "/nonexistent/ca.pem": No such file or directory'),
        ]
        for env, line in cases:
            with self.subTest(env=env):
                with Quaylock(env=env, wait=False) as ql:
                    self.assertEqual(ql.proc.wait(timeout=30), 1)
                    self.assertEqual(ql.log_lines(), [line])
                    self.assertNotIn(PASSWORD, ql.log())

    def test_good_values_are_used_and_an_unreachable_etcd_stops_the_start(self):
        # Nothing listens there: the start asks every member, then stops
        # with one line naming them (and never the password).
        env = {"ETCD_ENDPOINTS": "http://127.0.0.1:1, https://[::1]:2379/",
               "ETCD_PREFIX": "/shared/", "ETCD_USER": "quaylock", "ETCD_PASSWORD": PASSWORD}
        with Quaylock(env=env, wait=False) as ql:
            self.assertEqual(ql.proc.wait(timeout=60), 1)
            lines = ql.log_lines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(
                'not starting: policy store unavailable: etcd: authenticate as "quaylock": '
                "no member answered within 5 s (http://127.0.0.1:1: connect: "), lines[0])
            self.assertIn("https://[::1]:2379: connect: ", lines[0])
            self.assertNotIn(PASSWORD, ql.log())


if __name__ == "__main__":
    unittest.main()

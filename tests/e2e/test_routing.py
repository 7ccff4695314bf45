"""Routing and reply forms of the real binary."""
import unittest

from harness import Quaylock


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ql = Quaylock().start()

    @classmethod
    def tearDownClass(cls):
        cls.ql.__exit__(None, None, None)

    def test_canonical_redirects_keep_the_query(self):
        cases = [
            ("//handler", "/handler"),
            ("/api/../handler", "/handler"),
            ("/api/./auth//check?proxy=a+b&format=json", "/api/auth/check?proxy=a+b&format=json"),
            ("/a/b/../../", "/"),
            ("/x/", None),  # already canonical: a trailing slash stays
        ]
        for path, location in cases:
            with self.subTest(path=path):
                status, headers, _ = self.ql.request("GET", path)
                if location is None:
                    self.assertNotEqual(status, 301)
                else:
                    self.assertEqual(status, 301)
                    self.assertEqual(headers["location"], location)

    def test_unknown_paths_are_404_plain_text(self):
        for path in ["/api/unknown", "/favicon.ico", "/API/auth/check", "/handler/"]:
            with self.subTest(path=path):
                status, headers, body = self.ql.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found\n")
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertIn("date", headers)

    def test_method_not_allowed_form(self):
        status, headers, body = self.ql.request("GET", "/handler")
        self.assertEqual((status, body), (405, b"method not allowed\n"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_ipv6_clients_are_served(self):
        status, _, body = self.ql.request("POST", "/handler?op=Ping", body=b"{}", host="::1")
        self.assertEqual((status, body), (200, b'{"reject":false,"unchange":true}\n'))


if __name__ == "__main__":
    unittest.main()

# The reference for bench_mail: the same command sequence through Python's standard imaplib.
# usage: imaplib_reference.py PORT CA_FILE USER PASSWORD FIRST_UID LAST_UID
# Prints the seconds the sequence took (login to logout).
import imaplib, ssl, sys, time

port, ca, user, password, first, last = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
ctx = ssl.create_default_context(cafile=ca)
start = time.perf_counter()
m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
m.login(user, password)
m.select("INBOX")
for a in range(first, last + 1, 10):
    b = min(a + 9, last)
    typ, _ = m.uid("FETCH", f"{a}:{b}", "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)")
    assert typ == "OK"
    for uid in range(a, b + 1):
        typ, data = m.uid("FETCH", str(uid), "(UID BODY.PEEK[])")
        assert typ == "OK" and data and data[0]
        typ, _ = m.uid("MOVE", str(uid), "Archive")
        assert typ == "OK"
m.logout()
print(f"{time.perf_counter() - start:.6f}")

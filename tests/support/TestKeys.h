// A 1024-bit RSA private key in PEM form, shared by the key tests.
#pragma once

inline constexpr char testRsa1024Pem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQCz15uLFfvBX2P/N3CdDUGsaYdnZnEiw8JwesiSepjGi0MRcr+g\n"
    "BYCXOu8eU3nRRB/LN37Wc4cCQAQAbWKeq0NHaE5fOd5DWruL2YjZW8Kvy5qH+er8\n"
    "jDZhCKdSmvc15kkgZG44wXXjK21ENfjIW7RxeunoosHdovNaEpI7hBDsuQIDAQAB\n"
    "AoGBAJ9O0MRGNvs2ytfbfnBAu/pEiON5haKsEmOdAGtxGkBWQJUGNuVDuoM8e3E7\n"
    "tN9BH4DeqgbB08iUeHcAbqnrP+5U+s6sPFxIOlHGggDlPrfnwFUU+dliJ3m7yC8Y\n"
    "tDasIsRIUFDF9l712u3YXNknQ0iEwZ7JvUZdy3KiLk0p2QEBAkEA70K6zN93l9sn\n"
    "2cT4ZwYK1TxQZQ3CM3IjpB1lrC+GMMEw0nRGtei8331jb1r47zZyI8inFN6GAKgs\n"
    "uilgQ1k3iQJBAMBsqm+cLyls8eq0mO51jh49SCo727S9cwtUxq3fWfu1kL+UJcB8\n"
    "D/lKiKEaxiv5/W9otnC0V+lVpNK0KL98j7ECQDm+iCjz8gAjc226fR0YNzsZkGmj\n"
    "NXCHJpTwR16UJbXUmnzgdURoBFWIBJyWfyf0ov2B6tk9j2fPLuRLIiF/AckCQQC5\n"
    "r6MAtQzlwtXoEYKKijIsiCJ9bunjDfZYduSKoL/qoBkgZkvP5Whcvkn+fSHDCihA\n"
    "PCHhvIYhCp5VHbk8n2zhAkBTT6t8I0c+APZbIKjvIXexjz6upvpo7pL/FcuHK/9M\n"
    "cxURlitY/Ag+X5QsuyJCGdfEKEgLRqNkpwwtfoEy37RO\n"
    "-----END RSA PRIVATE KEY-----\n";

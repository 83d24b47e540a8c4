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

// A 2048-bit RSA private key in PEM form.
inline constexpr char testRsa2048Pem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEA8dUo7X0eYEVWtzgfjuBxW+QnGjepSz2ogb9V2FP0T0ERHlbS\n"
    "IQ8skZQbPoTPd5K1h6LqSTl5fFPe8kV3ttJAh4xuNz7wuElNlnnQyPLFDjiKlcEH\n"
    "vnzjqorEOuxITyIMR2jet7YSlTl5BVbtUSbOF++BEbXyafAE29CQCW9ZLiEaOiEN\n"
    "BB5SNaJMqlci3jJUoSMwvzN8nlqkqHW51U0wIBLCAZEbngm5NH8CqRfmBdzViLiB\n"
    "VDxMO3d6IoYkX5aeRumQx9ZxmiTA+f5uvs9E+fDM7Xyy5lmWeBxlMmAdvsDqZAJa\n"
    "Ucue8Vv2MDcjM5nsVZHKmFf8c7o8sG36OYXw0wIDAQABAoIBAF/Uaj2B4TGhCHXe\n"
    "RZMmmYUiaeRXvjxUmJuhqHDrA9sMG658FRSIoM6ndAxYMKZfepPfGRwfLGb6DVTP\n"
    "9lp6Apw0J9C4nkdItPg2GWgn27KA8Vnafikb8FO6XXxD+XtyMI9znR4Lhl2fwrc8\n"
    "9Rm9WNnfTLQp93/HXwWEJi+28g32xuhmrp/84+NomPDrM6FS0TxLAQhT73Ax9g1W\n"
    "+C1EZd+/3AxhicW0qISBBn5pZM2190f+ENq1QkQMGNN7w1xWC+Ci+1iI/JN/VR5J\n"
    "yazCDH4EjNP9hMu/vAs27GWZsNPIBv22zy4ys61XJFb55/wlHtzZMGTSYSnINjn6\n"
    "tM2TuAECgYEA/GCgsgebIRuGWCrBKhzycGhYRbbMTodSH2HbJ4TRvmyHjWF5CLBD\n"
    "SNh+vqPAN5EVhKjmGQZdJlZxR9xph/3sZX4/6rBXl86TTLNgJvwnbVA13+CFOoDZ\n"
    "QalrE5CmyNw4YI5D1OWchU52ZPI8VPGcVs3Yxc0Zc+hQ3DVlqlhE7gECgYEA9U3I\n"
    "6pqcvmWX5nJBzX6v6Cxy24satSgSsO6L2WKEDGJcG7kOsCTk6oq15AOb0w5e+VwN\n"
    "i1SIxErPOOHvCoJCf7ExfFcNtv5LwWKaz5Jvce7DFGWF9oVbCE26GI0uFHYXlU/I\n"
    "SoELLjfqLw9Z5tJ9s8sHiBONLUgwf7UViHqhxtMCgYBS9808WcXE75CN4ZhZKOUG\n"
    "0TbbzEmEM3Zq/LeYWVC+wl0ZvIaWtaOZChs4vwqM+fRSBViHt5Dd7qMVFb/XxkF1\n"
    "6DhJBin1rSK9n2anylOH20uqytvhrMQ/ktuxtecutz8NdxeToNyA8pd3fi8ZWcik\n"
    "vM1b0Z5hfWk/y4odoyEeAQKBgQC7+Ps5K3lpPRiFcpCSE75gP49UROgWYbrQ8jsg\n"
    "PanKg6TpaYmj2OHCCMERFOLXfG+yzaNjXUfggyMAB8HRX7ftea7eBSdxTrRmYFUZ\n"
    "MrFLsRa0Dof1PINhfY5ZOfZRn5y6wgRNc01KAXbm0PCnPC0vFSmUUMciJ+tiMTVq\n"
    "++30GQKBgGCEXJaYjuRQUEPhAuRQ38T1SQGyn68hs4UhsS4H/splSn1W6n05lpvt\n"
    "K80e3IIvs3jaje0HvaMiqFgYujXYNinBBn44215M1SHpgOXZUv/JELLUKSSdNGLq\n"
    "Rv+d3RJR+Tbepr7KMbxNp0RMiDyfCZIXAgGVOIK+jsXQIQtrI4+j\n"
    "-----END RSA PRIVATE KEY-----\n";

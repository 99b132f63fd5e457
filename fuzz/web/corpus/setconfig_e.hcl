GET /setConfig?config=e.hcl HTTP/1.1
Host: @HOST@
X-Cmdweb-Token: @TOKEN@

